import { useEventListener } from '@vueuse/core'
import type { Ref } from 'vue'
import { onBeforeRouteLeave, onBeforeRouteUpdate } from 'vue-router'
import { confirmAction } from '@/ui'

// Asks before leaving the page, or switching to another tab, with unsaved edits.
export function useLeaveGuard(dirty: Ref<boolean>, what: string) {
  async function mayLeave() {
    if (!dirty.value) return true
    return confirmAction(`${what}有未保存的修改，离开后会丢失。`, '未保存的修改', '放弃修改')
  }
  onBeforeRouteLeave(mayLeave)
  onBeforeRouteUpdate((to, from) => (to.params.tab !== from.params.tab ? mayLeave() : true))
  useEventListener(window, 'beforeunload', (e: BeforeUnloadEvent) => {
    if (dirty.value) e.preventDefault()
  })
}
