import { useLocalStorage } from '@vueuse/core'
import { defineStore } from 'pinia'
import { settings as api, type SettingStatus } from '@/api'
import { appData } from '@/boot'
import { fingerprint, type StoredCheck } from '@/lib/setupGuide'

// Which settings are filled in and what the last 测试连接 of each group said. The workbench page
// comes with the first; the settings page keeps it current after a load or a save.
export const useSetupStore = defineStore('setup', {
  state: () => ({
    status: (appData.settingsStatus ?? null) as Record<string, SettingStatus> | null,
    checks: useLocalStorage<Record<string, StoredCheck>>('tellvane.serviceChecks', {}),
    guideClosed: useLocalStorage<boolean>('tellvane.guideClosed', false),
  }),
  actions: {
    async refresh() {
      this.status = (await api.get()).status
    },
    // Tries a group's keys: the values typed (saved or not) over the saved ones.
    async test(group: string, keys: string[], typed: Record<string, string>) {
      const result = await api.test(group, typed)
      // A result for keys not yet saved describes no saved state; it is shown, not kept.
      const unsaved = keys.some((k) => (typed[k] ?? '') !== '')
      if (!unsaved && this.status) this.checks[group] = { ...result, fingerprint: fingerprint(this.status, keys) }
      return result
    },
  },
})
