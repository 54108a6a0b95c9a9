import { defineStore } from 'pinia'
import type { Channel, ChannelMode } from '@/api'
import { appData } from '@/boot'

// The channels come with the page (boot data); they change only through the settings.
export const useChannelsStore = defineStore('channels', {
  state: () => ({ list: appData.templates as Channel[] }),
  getters: {
    byKey: (s) => (key: string) => s.list.find((c) => c.key === key),
  },
  actions: {
    name(key: string): string {
      return this.byKey(key)?.name ?? key
    },
    mode(key: string): ChannelMode {
      return this.byKey(key)?.mode ?? 'video'
    },
  },
})
