import { describe, expect, it } from 'vitest'
import { generationErrorText, stageViews, type GenStageState, type StageTime } from './generation'

describe('the stage strip', () => {
  const cases: Array<{
    name: string
    completed: StageTime[]
    current: string | null
    startedAt: number | null
    now: number
    want: Record<string, [GenStageState, number]>
  }> = [
    {
      name: 'just started: thinking since the start',
      completed: [],
      current: 'think',
      startedAt: 100,
      now: 102_500,
      want: { think: ['running', 2500], search: ['waiting', 0], write: ['waiting', 0], review: ['waiting', 0] },
    },
    {
      name: 'back to thinking after a search: both visits of think add up',
      completed: [
        { key: 'think', duration_ms: 1000 },
        { key: 'search', duration_ms: 4000 },
      ],
      current: 'think',
      startedAt: 105,
      now: 105_300,
      want: { think: ['running', 1300], search: ['done', 4000], write: ['waiting', 0], review: ['waiting', 0] },
    },
    {
      name: 'finished: stages never reached were skipped',
      completed: [
        { key: 'think', duration_ms: 1000 },
        { key: 'review', duration_ms: 2000 },
      ],
      current: null,
      startedAt: null,
      now: 0,
      want: { think: ['done', 1000], search: ['skipped', 0], write: ['skipped', 0], review: ['done', 2000] },
    },
    {
      name: 'an unknown stage key counts as thinking; a clock behind the server counts no time',
      completed: [{ key: 'draw', duration_ms: 700 }],
      current: 'write',
      startedAt: 200,
      now: 199_000,
      want: { think: ['done', 700], search: ['waiting', 0], write: ['running', 0], review: ['waiting', 0] },
    },
  ]
  for (const c of cases)
    it(c.name, () => {
      const got = Object.fromEntries(stageViews(c.completed, c.current, c.startedAt, c.now).map((v) => [v.key, [v.state, v.ms]]))
      expect(got).toEqual(c.want)
    })
})

describe('generation errors in words for the user', () => {
  const cases: Array<[number, string, RegExp]> = [
    [409, 'content is already being generated for this project', /正在生成文案/],
    [409, '正在迁移产物目录，请等迁移完成后再操作', /^正在迁移产物目录/],
    [502, 'DeepSeek API Key 无效或没有权限（HTTP 401）。', /^写作模型或检索服务出错：DeepSeek API Key 无效/],
    [500, '请提供素材：\n  方式二: 在 x/brief.md 写入材料', /^请提供素材/],
    [500, 'Internal Server Error', /程序出错/],
    [404, 'project not found', /找不到这个主题/],
  ]
  for (const [status, detail, want] of cases)
    it(`${status} ${detail.slice(0, 20)}`, () => expect(generationErrorText(status, detail)).toMatch(want))
})
