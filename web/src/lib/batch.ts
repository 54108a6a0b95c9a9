// How a batch and its topics are described on the page.

import type { Batch, BatchStatus, BatchSteps, BatchTopic, BatchTopicStatus } from '@/api'

type TagType = 'info' | 'primary' | 'success' | 'danger' | 'warning'

export const BATCH_STATUS: Record<BatchStatus, { label: string; type: TagType }> = {
  queued: { label: '排队中', type: 'info' },
  running: { label: '制作中', type: 'primary' },
  paused: { label: '已暂停', type: 'warning' },
  finished: { label: '已完成', type: 'success' },
  cancelled: { label: '已取消', type: 'info' },
}

export const TOPIC_STATUS: Record<BatchTopicStatus, { label: string; type: TagType }> = {
  queued: { label: '等待', type: 'info' },
  running: { label: '制作中', type: 'primary' },
  done: { label: '完成', type: 'success' },
  failed: { label: '失败', type: 'danger' },
  skipped: { label: '跳过', type: 'warning' },
  cancelled: { label: '已取消', type: 'info' },
}

export const STEP_CHOICES: Array<{ value: BatchSteps; label: string; help: string }> = [
  { value: 'full', label: '完整制作', help: '视频频道出视频，图文频道出图文' },
  { value: 'video', label: '只做视频', help: '图文频道的主题跳过' },
  { value: 'article', label: '只做图文', help: '只做图文频道的主题，视频频道的跳过' },
]

export function hasEnded(batch: Batch): boolean {
  return batch.status === 'finished' || batch.status === 'cancelled'
}

// Topics that have reached an end of their own, out of all of them.
export function progressOf(batch: Batch): { settled: number; total: number; percent: number } {
  const total = batch.topics.length
  const settled = batch.topics.filter((t) => t.status !== 'queued' && t.status !== 'running').length
  return { settled, total, percent: total ? Math.round((settled * 100) / total) : 0 }
}

// What became of the topics, the done first: "2 完成 · 1 失败 · 1 跳过".
export function countsOf(batch: Batch): string {
  const order: BatchTopicStatus[] = ['done', 'running', 'queued', 'failed', 'skipped', 'cancelled']
  return order
    .filter((s) => batch.counts[s] > 0)
    .map((s) => `${batch.counts[s]} ${TOPIC_STATUS[s].label}`)
    .join(' · ')
}

export function summaryOf(batch: Batch): string {
  return `${batch.topics.length} 个主题：${countsOf(batch)}`
}

// What the report says about a topic beside its status: why it was skipped, or its failure and
// what to do.
export function noteOf(topic: BatchTopic): string {
  if (topic.status === 'skipped') return topic.reason ?? ''
  if (topic.status === 'failed') return [topic.error, topic.hint].filter(Boolean).join('；')
  if (topic.status === 'cancelled') return topic.started_at !== null ? '批量停止时正在制作，已中断' : '批量停止时取消'
  return ''
}

// The batch a home page shows: one going on, else the newest ended one not yet dismissed.
export function batchToShow(list: Batch[]): Batch | null {
  return list.find((b) => !hasEnded(b)) ?? list.find((b) => !b.dismissed) ?? null
}
