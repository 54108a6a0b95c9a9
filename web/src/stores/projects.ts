import { useLocalStorage } from '@vueuse/core'
import { defineStore } from 'pinia'
import { projects as api, type CreateProjectRequest, type Project } from '@/api'
import { appData } from '@/boot'

// The list the workbench page came with: as fresh as the page, so its first showing needs no
// request. Later showings fetch it anew.
let bootList: Project[] | undefined = appData.projects

export const useProjectsStore = defineStore('projects', {
  state: () => ({
    list: bootList ?? ([] as Project[]),
    trash: [] as Project[],
    loaded: bootList !== undefined,
    loading: false,
    // The topic opened last, for /content, /production, /results and /releases.
    lastTopicId: useLocalStorage<number | null>('tellvane.lastTopic', null),
  }),
  actions: {
    // True once, when the list the page came with is still unshown.
    takeBootList(): boolean {
      const fresh = bootList !== undefined
      bootList = undefined
      return fresh
    },
    async load() {
      this.loading = true
      try {
        this.list = await api.list()
        this.loaded = true
      } finally {
        this.loading = false
      }
    },
    async loadTrash() {
      this.trash = await api.trash()
    },
    async create(body: CreateProjectRequest) {
      const created = await api.create(body)
      await this.load()
      return created
    },
    async setPinned(id: number, pinned: boolean) {
      await api.pin(id, pinned)
      await this.load()
    },
    // The server answers the whole re-numbered partition; put it back in place.
    async move(id: number, targetId: number, position: 'before' | 'after') {
      const { projects } = await api.order(id, targetId, position)
      const byId = new Map(projects.map((p) => [p.id, p]))
      this.list = this.list.map((p) => ({ ...p, ...byId.get(p.id) }))
    },
    async trashProject(id: number) {
      await api.trashProject(id)
      if (this.lastTopicId === id) this.lastTopicId = null
      await Promise.all([this.load(), this.loadTrash()])
    },
    async restore(id: number) {
      await api.restore(id)
      await Promise.all([this.load(), this.loadTrash()])
    },
    async purgeExpired() {
      const result = await api.purgeExpired()
      await this.loadTrash()
      return result
    },
  },
})
