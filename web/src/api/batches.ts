// Batches of topics produced unattended, and their reports.

import { request } from './client'

export type BatchStatus = 'queued' | 'running' | 'paused' | 'finished' | 'cancelled'
export type BatchTopicStatus = 'queued' | 'running' | 'done' | 'failed' | 'skipped' | 'cancelled'
// What each topic gets: its channel's whole production, or only the video or article channels'.
export type BatchSteps = 'full' | 'video' | 'article'

export interface BatchTopic {
  id: number
  position: number
  project_id: number
  topic_name: string
  template: string
  status: BatchTopicStatus
  reason: string | null // why it was skipped
  error: string | null // the first error line of a failure
  hint: string | null // what to do about it
  job_id: number | null
  retries: number // paid retries its production used
  started_at: number | null
  finished_at: number | null
  seconds: number | null
}

export interface Batch {
  id: number
  status: BatchStatus
  steps: BatchSteps
  created_at: number
  started_at: number | null
  finished_at: number | null
  dismissed: boolean
  concurrency: number
  counts: Record<BatchTopicStatus, number>
  topics: BatchTopic[]
}

const path = (id: number) => `/api/batches/${id}`

export const batches = {
  list: () => request<Batch[]>('GET', '/api/batches'),
  get: (id: number) => request<Batch>('GET', path(id)),
  create: (projectIds: number[], steps: BatchSteps) =>
    request<Batch>('POST', '/api/batches', { json: { project_ids: projectIds, steps } }),
  stop: (id: number, rest: 'queue' | 'cancel') => request<Batch>('POST', `${path(id)}/stop`, { json: { rest } }),
  resume: (id: number) => request<Batch>('POST', `${path(id)}/resume`),
  dismiss: (id: number) => request<Batch>('POST', `${path(id)}/dismiss`),
  // The batch now and after every change until it has ended; returns the closer.
  follow(id: number, onBatch: (batch: Batch) => void): () => void {
    const source = new EventSource(`${path(id)}/events`)
    source.onmessage = (message: MessageEvent<string>) => {
      const batch = JSON.parse(message.data) as Batch
      // The server ends the stream with the batch; the browser would reconnect and start over.
      if (batch.status === 'finished' || batch.status === 'cancelled') source.close()
      onBatch(batch)
    }
    return () => source.close()
  },
}
