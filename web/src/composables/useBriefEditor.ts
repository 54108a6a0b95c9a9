import { computed, ref } from 'vue'
import { content as contentApi } from '@/api'
import { showError, toast } from '@/ui'

const PAGE_FILE = 'brief.md'

// The topic's material as a page edits it: the text in the editor, the stored text, the file it
// was read from (material kept by hand may be brief.txt, source.md or source.txt; the page always
// writes brief.md), and saving the one over the other.
export function useBriefEditor(projectId: () => number) {
  const brief = ref('')
  const savedBrief = ref('')
  const briefFile = ref(PAGE_FILE)
  const savingBrief = ref(false)
  const briefDirty = computed(() => brief.value !== savedBrief.value)

  // The stored text, shown unchanged.
  function resetBrief(stored: string, file: string = PAGE_FILE) {
    brief.value = savedBrief.value = stored
    briefFile.value = file
  }

  async function saveBrief() {
    if (savingBrief.value) return
    savingBrief.value = true
    try {
      await contentApi.saveBrief(projectId(), brief.value)
      savedBrief.value = brief.value
      briefFile.value = PAGE_FILE
      if (brief.value.trim()) {
        toast('素材已保存')
      } else {
        // Clearing removes brief.md only: material kept under another name then takes over.
        const state = await contentApi.get(projectId())
        if (state.brief.trim()) {
          resetBrief(state.brief, state.brief_file)
          toast(`已清空 brief.md；话题文件夹里还有 ${state.brief_file}，写文案时会用它`, 'warning')
        } else toast('素材已清空')
      }
    } catch (e) {
      showError(e, '保存素材失败')
    } finally {
      savingBrief.value = false
    }
  }

  return { brief, briefFile, savingBrief, briefDirty, resetBrief, saveBrief }
}
