// 一键转图文: where a topic's conversion stands and the author's notes that steer it. The
// conversion itself runs as a production job (jobs.start with its three steps).

import { request } from './client'

// The status object of the conversion; an article channel answers only the first six members.
export interface ConversionStatus {
  supported: boolean
  ready: boolean
  missing: string[]
  generated: boolean
  stale: boolean
  expected_image_count: number
  running?: boolean
  source_hash?: string | null
  generated_source_hash?: string | null
  body_len?: number
  length_profile?: { key: string; label: string; min_chars: number; max_chars: number } | null
  image_count?: number
  quality_score?: number | null
  needs_review?: boolean | null
  quality_current?: boolean
  author_notes?: string
  author_notes_length?: number
  article_html?: string | null
}

export interface AuthorNotesSaved {
  ok: true
  author_notes: string
  author_notes_length: number
}

const p = (id: number) => `/api/projects/${id}/article-conversion`

export const articles = {
  status: (id: number) => request<ConversionStatus>('GET', `${p(id)}/status`),
  saveNotes: (id: number, notes: string) =>
    request<AuthorNotesSaved>('POST', `${p(id)}/author-notes`, { json: { author_notes: notes } }),
}
