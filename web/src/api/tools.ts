// The content tools, the release links of a topic, the prompt views of its images and the
// transcription of a recording, with the shapes the workbench answers.

import { request, upload } from './client'

// The three tools with a kept report; the post-publish review is run from the release links.
export type ToolKey = 'topic-score' | 'viral-doctor' | 'title-cover-ab'

// What a tool run may bring; members left out are taken from the topic.
export interface ToolRequest {
  brief?: string | null
  content?: string | null
  platform?: string | null
  count?: number | null
  metrics?: string | null
}

// A tool's result is the chat model's own object (or the rule-based one): its members vary.
export type ToolResult = Record<string, unknown>

export interface ToolReport {
  ok: true
  cached?: true
  report_path: string
  generated_at?: number | null // only on a kept report
  result: ToolResult
}

export interface ReleaseLink {
  id: number
  project_id: number
  platform: string
  url: string // what was pasted: an address, or a note kept whole when it held none
  title: string | null
  note: string | null
  created_at: number
}

export interface ReleaseCreate {
  url: string
  title?: string | null
  note?: string | null
  platform?: string | null
}

export interface ReleaseCreated {
  created: ReleaseLink[]
  skipped: Array<{ url: string; reason: 'duplicate' }>
}

export interface ReleaseUpdate {
  title?: string | null
  note?: string | null
  platform?: string | null
}

export interface ScenePrompt {
  filename: string
  index: number
  prompt: string
  source: 'timeline' | 'content'
}

export interface SceneImagesStatus {
  expected_count: number
  present_count: number
  missing: string[]
  complete: boolean
}

const p = (id: number) => `/api/projects/${id}`

export const tools = {
  // The last report; 404 when the tool has not run yet.
  cached: (id: number, tool: ToolKey) => request<ToolReport>('GET', `${p(id)}/content/tools/${tool}`),
  // Stays open while the model answers.
  run: (id: number, tool: ToolKey, body: ToolRequest = {}) =>
    request<ToolReport>('POST', `${p(id)}/content/tools/${tool}`, { json: body }),
  replay: (id: number, metrics: string) =>
    request<ToolReport>('POST', `${p(id)}/releases/replay`, { json: { metrics } }),
}

export const releases = {
  list: (id: number) => request<{ items: ReleaseLink[] }>('GET', `${p(id)}/releases`),
  create: (id: number, body: ReleaseCreate) => request<ReleaseCreated>('POST', `${p(id)}/releases`, { json: body }),
  update: (id: number, linkId: number, body: ReleaseUpdate) =>
    request<ReleaseLink>('PATCH', `${p(id)}/releases/${linkId}`, { json: body }),
  remove: (id: number, linkId: number) => request<{ ok: true }>('DELETE', `${p(id)}/releases/${linkId}`),
}

export const scenes = {
  prompt: (id: number, filename: string, signal?: AbortSignal) =>
    request<ScenePrompt>('GET', `${p(id)}/scene-prompt`, { query: { filename }, signal }),
  status: (id: number) => request<SceneImagesStatus>('GET', `${p(id)}/scene-images/status`),
}

export const transcription = {
  // Uploads a recording and waits for its text, which may take a while after the upload.
  transcribe: (file: File, onProgress?: (fraction: number) => void, signal?: AbortSignal) => {
    const form = new FormData()
    form.append('file', file, file.name)
    return upload<{ text: string }>('/api/transcribe-audio', form, onProgress, signal)
  },
}
