import { describe, expect, it } from 'vitest'
import { findings, headline, linesOf, scoreBars, sections, variants } from './tools'

describe('scoreBars', () => {
  const cases = [
    {
      name: 'the rule-based scorer: 0, 0.5 and 1 on a scale of one',
      scorecard: [
        { name: '大众熟悉度', score: 1, reason: '能快速建立认知锚点' },
        { name: '钱的数字', score: 0, reason: '需要补收入、估值、成本、亏损等数字' },
        { name: '横向扩展', score: 0.5, reason: '可继续判断是否能做成系列' },
      ],
      bars: [
        ['大众熟悉度', 100],
        ['钱的数字', 0],
        ['横向扩展', 50],
      ],
    },
    {
      name: 'a model that scored out of ten, one score as text',
      scorecard: [
        { name: '痛点强度', score: '8' },
        { name: '合规安全', score: 10 },
      ],
      bars: [
        ['痛点强度', 80],
        ['合规安全', 100],
      ],
    },
    {
      name: 'out of five',
      scorecard: [{ name: '钩子', score: 4 }],
      bars: [['钩子', 80]],
    },
    {
      name: 'unreadable scores give empty bars, items that are no objects are left out',
      scorecard: [{ name: '反差', score: 'x' }, '开头钩子', { score: -1 }],
      bars: [
        ['反差', 0],
        ['未命名项', 0],
      ],
    },
  ]
  for (const c of cases)
    it(c.name, () => {
      expect(scoreBars({ scorecard: c.scorecard }).map((b) => [b.name, b.percent])).toEqual(c.bars)
    })

  it('a scorecard of another type is no scorecard', () => {
    expect(scoreBars({ scorecard: { 钩子: 1 } })).toEqual([])
    expect(scoreBars({})).toEqual([])
  })
})

describe('headline', () => {
  it('reads both tools’ overall scores and the fallback’s warning', () => {
    expect(headline({ total_score: 3.2, verdict: '先改角度', model_used: false, warning: '未配置 DEEPSEEK_API_KEY' })).toEqual({
      verdict: '先改角度',
      score: 3.2,
      modelUsed: false,
      warning: '未配置 DEEPSEEK_API_KEY',
    })
    expect(headline({ overall_score: '4.5', verdict: 3 })).toEqual({ verdict: '', score: 4.5, modelUsed: true, warning: '' })
    expect(headline({ total_score: 12 }).score).toBe(5)
    expect(headline({ total_score: '高' }).score).toBeNull()
  })
})

describe('findings', () => {
  it('takes issues in any shape the model wrote them', () => {
    expect(
      findings({
        top_issues: [
          { severity: 'HIGH', where: '前 5 秒', issue: '开头太平', fix: '首句抛反差' },
          { severity: '低', issue: ['数字少', '案例少'] },
          '结尾没有引导',
          { severity: 'medium' },
          42,
        ],
      }),
    ).toEqual([
      { severity: 'high', where: '前 5 秒', issue: '开头太平', fix: '首句抛反差' },
      { severity: 'low', where: '', issue: '数字少；案例少', fix: '' },
      { severity: '', where: '', issue: '结尾没有引导', fix: '' },
    ])
  })
})

describe('sections and lines', () => {
  it('turns texts, lists and objects into lines and leaves out empty members', () => {
    const result = {
      hook_diagnosis: '开头有疑问',
      rewrite_samples: { hooks: ['你以为……', '其实……'], titles: [] },
      compliance_flags: [],
      series_ideas: [{ title: '同类横向', why: '可复用' }],
    }
    expect(
      sections(result, [
        ['hook_diagnosis', '开头'],
        ['compliance_flags', '合规'],
        ['rewrite_samples', '改写示例'],
        ['series_ideas', '系列'],
        ['missing', '没有'],
      ]),
    ).toEqual([
      { key: 'hook_diagnosis', label: '开头', lines: ['开头有疑问'] },
      { key: 'rewrite_samples', label: '改写示例', lines: ['开头：你以为……', '开头：其实……'] },
      { key: 'series_ideas', label: '系列', lines: ['同类横向 · 可复用'] },
    ])
    expect(linesOf('  ')).toEqual([])
    expect(linesOf(null)).toEqual([])
  })
})

describe('variants', () => {
  it('keeps the variants that have a title and marks the recommended one', () => {
    const list = variants({
      recommended_index: '1',
      variants: [
        { video_title: '灯塔为什么突然熄灭', cover_title: '灯塔熄灭', cover_subtitle: '一笔账讲清楚', risk: '低' },
        { video_title: '守塔人的最后一夜', cover_title: '最后一夜', hook_type: '悬念' },
        { why: '没有标题的方案' },
        '不是对象',
      ],
    })
    expect(list.map((v) => [v.coverTitle, v.recommended])).toEqual([
      ['灯塔熄灭', false],
      ['最后一夜', true],
    ])
    expect(list[0]).toMatchObject({ coverSubtitle: '一笔账讲清楚', risk: '低', hookType: '' })
  })

  it('the rule-based result holds one variant and no list at all is none', () => {
    expect(variants({ recommended_index: 0, variants: [{ video_title: '这一期视频，真正的转折点是什么？' }] })[0]?.recommended).toBe(true)
    expect(variants({ variants: 'none' })).toEqual([])
  })
})
