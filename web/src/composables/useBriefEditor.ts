import { computed, ref } from 'vue'
import { content as contentApi } from '@/api'
import { showError, toast } from '@/ui'

// The topic's material (brief.md) as a page edits it: the text in the editor, the stored text,
// and saving the one over the other.
export function useBriefEditor(projectId: () => number) {
  const brief = ref('')
  const savedBrief = ref('')
  const savingBrief = ref(false)
  const briefDirty = computed(() => brief.value !== savedBrief.value)

  // The stored text, shown unchanged.
  function resetBrief(stored: string) {
    brief.value = savedBrief.value = stored
  }

  async function saveBrief() {
    if (savingBrief.value) return
    savingBrief.value = true
    try {
      await contentApi.saveBrief(projectId(), brief.value)
      savedBrief.value = brief.value
      toast(brief.value.trim() ? '素材已保存' : '素材已清空')
    } catch (e) {
      showError(e, '保存素材失败')
    } finally {
      savingBrief.value = false
    }
  }

  return { brief, savingBrief, briefDirty, resetBrief, saveBrief }
}
