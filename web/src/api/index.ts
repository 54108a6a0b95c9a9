import { fetchText, request, upload } from './client'
import type {
  CancelResult,
  Channel,
  ChannelForm,
  ChannelSaved,
  FolderOpened,
  ContentState,
  CreateProjectRequest,
  DataLocation,
  FileList,
  GenerateCancel,
  GenerateRequest,
  GenerateResult,
  GenerateStatus,
  Job,
  JobCreate,
  JobEvent,
  LatestJob,
  MigrationStarted,
  MigrationStatus,
  Ok,
  Project,
  ProjectDetail,
  PurgeResult,
  ReferenceText,
  ServiceTest,
  ServiceTestResult,
  SettingsState,
  SettingStatus,
  UploadResult,
  UploadSlot,
} from './types'

export { ApiError, detailText, isAbort } from './client'
export type * from './types'
export * from './tools'
export * from './articles'
export * from './update'
export * from './subtitles'
export * from './batches'

const p = (id: number) => `/api/projects/${id}`
const t = (key: string) => `/api/templates/${encodeURIComponent(key)}`

export const channels = {
  list: () => request<Channel[]>('GET', '/api/templates'),
  form: (key: string) => request<ChannelForm>('GET', t(key)),
  create: (body: Record<string, unknown>) => request<ChannelSaved>('POST', '/api/templates', { json: body }),
  update: (key: string, body: Record<string, unknown>) => request<ChannelSaved>('PUT', t(key), { json: body }),
  openFolder: (key: string) => request<FolderOpened>('POST', `${t(key)}/open-folder`),
  openProductsFolder: (key: string) => request<FolderOpened>('POST', `${t(key)}/open-products-folder`),
  openRoot: () => request<FolderOpened>('POST', '/api/templates/open-root'),
  // Removes for good the topics (trashed ones too) and the products folder of a deleted channel.
  clearDeleted: (key: string) =>
    request<{ ok: true; deleted: number; key: string }>('DELETE', `/api/orphan-templates/${encodeURIComponent(key)}`),
}

export const projects = {
  list: () => request<Project[]>('GET', '/api/projects'),
  trash: () => request<Project[]>('GET', '/api/projects/trash'),
  purgeExpired: () => request<PurgeResult>('DELETE', '/api/projects/trash/expired'),
  create: (body: CreateProjectRequest) => request<Project>('POST', '/api/projects', { json: body }),
  get: (id: number) => request<ProjectDetail>('GET', p(id)),
  trashProject: (id: number) => request<{ ok: true; deleted_at: number | null }>('DELETE', p(id)),
  restore: (id: number) => request<Project>('POST', `${p(id)}/restore`),
  pin: (id: number, pinned: boolean) => request<Project>('PATCH', `${p(id)}/pin`, { json: { pinned } }),
  order: (id: number, targetId: number, position: 'before' | 'after') =>
    request<{ ok: true; projects: Project[] }>('PATCH', `${p(id)}/order`, {
      json: { target_id: targetId, position },
    }),
  upload: (id: number, slot: UploadSlot, files: File[], onProgress?: (f: number) => void, signal?: AbortSignal) => {
    const form = new FormData()
    form.append('slot', slot)
    for (const f of files) form.append('files', f, f.name)
    return upload<UploadResult>(`${p(id)}/uploads`, form, onProgress, signal)
  },
  files: (id: number) => request<FileList>('GET', `${p(id)}/files`),
  // "follow" (or any word the server does not know) means the global setting.
  saveSettings: (id: number, body: { tavily_topic: string }) =>
    request<{ ok: true; tavily_topic: string }>('POST', `${p(id)}/project-settings`, { json: body }),
  deleteFiles: (id: number, relativePaths: string[]) =>
    request<{ ok: true; deleted: string[] }>('POST', `${p(id)}/files/batch-delete`, {
      json: { relative_paths: relativePaths },
    }),
  openFolder: (id: number, subpath = '') =>
    request<{ ok: true; path: string }>('POST', `${p(id)}/open-folder`, { query: { subpath } }),
}

export const content = {
  get: (id: number) => request<ContentState>('GET', `${p(id)}/content`),
  save: (id: number, text: string) => request<Ok>('POST', `${p(id)}/content`, { json: { content: text } }),
  saveBrief: (id: number, brief: string) => request<Ok>('POST', `${p(id)}/brief`, { json: { brief } }),
  // Stays open until the script is written, stopped or failed; poll status meanwhile.
  generate: (id: number, body: GenerateRequest) =>
    request<GenerateResult>('POST', `${p(id)}/content/generate`, { json: body }),
  generateStatus: (id: number) => request<GenerateStatus>('GET', `${p(id)}/content/generate/status`),
  cancelGenerate: (id: number) => request<GenerateCancel>('POST', `${p(id)}/content/generate/cancel`),
  reference: (id: number, index: number) => request<ReferenceText>('GET', `${p(id)}/content/references/${index}`),
}

export interface JobStreamHandlers {
  onOpen?: () => void
  onEvent: (event: JobEvent) => void
  onError?: () => void
}

export const jobs = {
  start: (projectId: number, body: JobCreate) => request<Job>('POST', `${p(projectId)}/jobs`, { json: body }),
  latest: (projectId: number) => request<LatestJob>('GET', `${p(projectId)}/jobs/latest`),
  cancel: (jobId: number) => request<CancelResult>('POST', `/api/jobs/${jobId}/cancel`),
  // The job's lines from the first one on, then live ones; returns the closer. The browser
  // reconnects by itself after a network error and the server then sends the history again, so
  // onOpen is where a listener starts afresh.
  events(jobId: number, handlers: JobStreamHandlers): () => void {
    const source = new EventSource(`/api/jobs/${jobId}/events`)
    const close = () => source.close()
    source.onopen = () => handlers.onOpen?.()
    source.onmessage = (message: MessageEvent<string>) => {
      const event = JSON.parse(message.data) as JobEvent
      // The stream ends after its last event; without closing, the browser would reconnect
      // and replay the whole job.
      if (event.done) close()
      handlers.onEvent(event)
    }
    source.onerror = () => handlers.onError?.()
    return close
  },
}

// Files of a topic read as text (prompt files, subtitles); the address comes from the file list.
export const media = {
  text: (url: string, signal?: AbortSignal) => fetchText(url, signal),
}

export const settings = {
  get: () => request<SettingsState>('GET', '/api/settings/secrets'),
  save: (values: Record<string, string>) =>
    request<{ status: Record<string, SettingStatus> }>('POST', '/api/settings/secrets', { json: { values } }),
  openDataFolder: () => request<FolderOpened>('POST', '/api/settings/open-data-folder'),
  dataLocation: () => request<DataLocation>('GET', '/api/settings/data-location'),
  migrationStatus: () => request<MigrationStatus>('GET', '/api/settings/data-location/status'),
  migrate: (target: string) =>
    request<MigrationStarted>('POST', '/api/settings/data-location/migrate', { json: { target } }),
  tests: () => request<ServiceTest[]>('GET', '/api/settings/tests'),
  // `values`: the group's keys as typed, saved or not; the server takes the saved one for any left out.
  test: (group: string, values: Record<string, string>) =>
    request<ServiceTestResult>('POST', `/api/settings/tests/${encodeURIComponent(group)}`, { json: { values } }),
}
