import { describe, expect, it } from 'vitest'
import type { Batch, BatchTopic, BatchTopicStatus } from '@/api'
import { batchToShow, countsOf, noteOf, progressOf, summaryOf } from './batch'

function topic(status: BatchTopicStatus, extra: Partial<BatchTopic> = {}): BatchTopic {
  return {
    id: 1,
    position: 0,
    project_id: 1,
    topic_name: '灯塔',
    template: '双人讲故事',
    status,
    reason: null,
    error: null,
    hint: null,
    job_id: null,
    retries: 0,
    started_at: null,
    finished_at: null,
    seconds: null,
    ...extra,
  }
}

function batch(id: number, status: Batch['status'], topics: BatchTopic[], dismissed = false): Batch {
  const counts = { queued: 0, running: 0, done: 0, failed: 0, skipped: 0, cancelled: 0 }
  for (const t of topics) counts[t.status]++
  return { id, status, steps: 'full', created_at: id, started_at: null, finished_at: null, dismissed, concurrency: 1, counts, topics }
}

describe('a batch on the page', () => {
  const mixed = batch(1, 'running', [topic('done'), topic('running'), topic('failed'), topic('skipped'), topic('queued')])

  it('counts every topic that reached an end as progress', () => {
    expect(progressOf(mixed)).toEqual({ settled: 3, total: 5, percent: 60 })
    expect(progressOf(batch(2, 'finished', []))).toEqual({ settled: 0, total: 0, percent: 0 })
  })

  it('sums it up with the done first', () => {
    expect(summaryOf(mixed)).toBe('5 个主题：1 完成 · 1 制作中 · 1 等待 · 1 失败 · 1 跳过')
    expect(countsOf(batch(2, 'finished', [topic('failed'), topic('done'), topic('done')]))).toBe('2 完成 · 1 失败')
  })

  it('says why a topic was skipped or what to do about its failure', () => {
    expect(noteOf(topic('skipped', { reason: '没有文案也没有素材，无法制作' }))).toBe('没有文案也没有素材，无法制作')
    expect(noteOf(topic('failed', { error: '未配置 ARK_API_KEY', hint: '到「设置」填写生图密钥' }))).toBe(
      '未配置 ARK_API_KEY；到「设置」填写生图密钥',
    )
    expect(noteOf(topic('cancelled', { started_at: 5 }))).toBe('批量停止时正在制作，已中断')
    expect(noteOf(topic('cancelled'))).toBe('批量停止时取消')
    expect(noteOf(topic('done', { reason: 'x' }))).toBe('')
  })

  it.each([
    { name: 'a running batch before an ended one', list: [batch(3, 'finished', []), batch(2, 'running', [])], shown: 2 },
    { name: 'a paused batch still shows', list: [batch(2, 'paused', [])], shown: 2 },
    { name: 'the newest ended one not dismissed', list: [batch(3, 'finished', [], true), batch(2, 'cancelled', [])], shown: 2 },
    { name: 'nothing when all are dismissed', list: [batch(3, 'finished', [], true)], shown: null },
  ])('home shows $name', ({ list, shown }) => expect(batchToShow(list)?.id ?? null).toBe(shown))
})
