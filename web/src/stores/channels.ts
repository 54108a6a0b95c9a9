import { defineStore } from 'pinia'
import { channels as channelsApi, type Channel, type ChannelMode } from '@/api'
import { appData } from '@/boot'

// The channels come with the page (boot data) and are fetched again after the channel page
// changed one.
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
    async refresh() {
      this.list = await channelsApi.list()
    },
  },
})
