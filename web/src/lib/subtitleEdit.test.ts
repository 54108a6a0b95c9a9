import { describe, expect, it } from 'vitest'
import {
  applyChanges,
  cueProblem,
  formatCueTime,
  joinWithNext,
  naturalSplit,
  parseCueTime,
  splitCue,
  withEdge,
  type EditCue,
} from './subtitleEdit'

const cue = (start_ms: number, end_ms: number, text: string): EditCue => ({ start_ms, end_ms, text })

describe('cue times typed by hand', () => {
  it.each([
    ['12.5', 12_500],
    ['0', 0],
    ['75', 75_000],
    ['1:02.345', 62_345],
    ['01:02,3', 62_300],
    ['1:01:02.003', 3_662_003],
    [' 00:07.040 ', 7_040],
  ])('reads %j', (text, ms) => expect(parseCueTime(text)).toBe(ms))

  it.each(['', 'abc', '1:75', '1:61:00', '1::2', '1:2:3:4', '-3', '2.5.1', '12.3456'])('refuses %j', (text) =>
    expect(parseCueTime(text)).toBeNull(),
  )

  it('writes what it reads back', () => {
    for (const ms of [0, 999, 62_345, 3_662_003]) expect(parseCueTime(formatCueTime(ms))).toBe(ms)
    expect(formatCueTime(62_345)).toBe('01:02.345')
    expect(formatCueTime(3_662_003)).toBe('1:01:02.003')
  })
})

describe('cueProblem', () => {
  const good = [cue(0, 1000, '一'), cue(1000, 2500, '二')]
  it.each([
    { name: 'good cues', cues: good, audio: 3000, problem: null },
    { name: 'unknown audio length', cues: good, audio: null, problem: null },
    { name: 'nothing left', cues: [], audio: null, problem: { cue: -1, message: '字幕不能全部删除' } },
    { name: 'blank text', cues: [cue(0, 1000, '  ')], audio: null, problem: { cue: 0, message: '第 1 条字幕没有文字' } },
    { name: 'end before start', cues: [good[0]!, cue(2000, 2000, '二')], audio: null, problem: { cue: 1, message: '第 2 条字幕的结束时间不晚于开始时间' } },
    {
      name: 'overlap',
      cues: [good[0]!, cue(900, 2000, '二')],
      audio: null,
      problem: { cue: 1, message: '第 2 条字幕与上一条重叠（00:00.900 早于 00:01.000）' },
    },
    {
      name: 'past the audio',
      cues: good,
      audio: 2000,
      problem: { cue: 1, message: '第 2 条字幕超出音频时长（结束于 00:02.500，音频只有 00:02.000）' },
    },
  ])('$name', ({ cues, audio, problem }) => expect(cueProblem(cues, audio)).toEqual(problem))
})

describe('editing cues', () => {
  const cues = [cue(0, 1000, '第一句。'), cue(1000, 3000, '屠呦呦发现了青蒿素，救了很多人。'), cue(3200, 4000, '谢谢')]

  it('moves a shared boundary for both cues and a free one alone', () => {
    const shared = withEdge(cues, 0, 'end', 1200)
    expect(shared.slice(0, 2).map((c) => [c.start_ms, c.end_ms])).toEqual([
      [0, 1200],
      [1200, 3000],
    ])
    const free = withEdge(cues, 2, 'start', 3100)
    expect(free[1]!.end_ms).toBe(3000)
    expect(free[2]!.start_ms).toBe(3100)
    expect(cues[0]!.end_ms).toBe(1000) // the list it came from is untouched, for undo
  })

  it('splits in proportion to the characters and refuses an empty side', () => {
    const at = '屠呦呦发现了青蒿素，'.length
    const split = splitCue(cues, 1, at)!
    expect(split).toHaveLength(4)
    expect(split[1]).toEqual(cue(1000, 2250, '屠呦呦发现了青蒿素，'))
    expect(split[2]).toEqual(cue(2250, 3000, '救了很多人。'))
    expect(splitCue(cues, 1, 0)).toBeNull()
    expect(splitCue(cues, 0, '第一句。'.length)).toBeNull()
  })

  it('counts characters, not UTF-16 units, when sharing the time', () => {
    const split = splitCue([cue(0, 4000, '𠀀𠀀好好')], 0, '𠀀𠀀'.length)!
    expect(split.map((c) => c.end_ms)).toEqual([2000, 4000])
  })

  it('splits at the punctuation nearest the middle when no place is given', () => {
    expect(naturalSplit('屠呦呦发现了青蒿素，救了很多人。')).toBe('屠呦呦发现了青蒿素，'.length)
    expect(naturalSplit('没有标点的一句话')).toBe(4)
  })

  it('joins with the next cue over both spans', () => {
    const joined = joinWithNext(cues, 1)!
    expect(joined).toEqual([cues[0], cue(1000, 4000, '屠呦呦发现了青蒿素，救了很多人。谢谢')])
    expect(joinWithNext([cue(0, 1, 'GPT'), cue(1, 2, '4 发布')], 0)![0]!.text).toBe('GPT 4 发布')
    expect(joinWithNext(cues, 2)).toBeNull()
  })
})

describe('applyChanges', () => {
  const cues = [cue(0, 1000, '涂悠悠'), cue(1000, 2000, '一九六九年'), cue(2000, 3000, '谢谢')]
  const changes = [
    { cue: 0, before: '涂悠悠', after: '屠呦呦' },
    { cue: 1, before: '一九六九年', after: '1969年' },
  ]

  it('applies only the accepted changes', () => {
    const { cues: next, stale } = applyChanges(cues, changes, new Set([1]))
    expect(next.map((c) => c.text)).toEqual(['涂悠悠', '1969年', '谢谢'])
    expect(stale).toBe(0)
  })

  it('leaves a cue edited since the proposal alone', () => {
    const edited = [cue(0, 1000, '屠呦呦老师'), ...cues.slice(1)]
    const { cues: next, stale } = applyChanges(edited, changes, new Set([0, 1]))
    expect(next.map((c) => c.text)).toEqual(['屠呦呦老师', '1969年', '谢谢'])
    expect(stale).toBe(1)
  })
})
