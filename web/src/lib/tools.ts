// What the pages make of a content tool's result. The result is the chat model's own JSON object
// (or the rule-based one when the model was not usable), so every member may be missing, of
// another type than asked for, or on another scale; nothing here trusts its shape.

export type Result = Record<string, unknown>

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// A number the model may have written as text ("0.5", "4/5" is not one).
export function numberOf(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value.trim())
    return Number.isFinite(n) ? n : null
  }
  return null
}

// Member names the tools use inside their lists and objects, as the page shows them.
const FIELD_NAMES: Record<string, string> = {
  hooks: '开头',
  titles: '标题',
  transitions: '转场',
  ending_cta: '结尾引导',
  title: '标题',
  why: '理由',
  reason: '原因',
  fix: '改法',
  issue: '问题',
}

// Plain lines for any value: a text as it is, a list item by item, an object as "name：value".
export function linesOf(value: unknown): string[] {
  if (value === null || value === undefined) return []
  if (typeof value === 'string') return value.trim() ? [value.trim()] : []
  if (typeof value === 'number' || typeof value === 'boolean') return [String(value)]
  if (Array.isArray(value)) return value.flatMap((v) => (isRecord(v) ? [recordLine(v)] : linesOf(v))).filter(Boolean)
  if (isRecord(value))
    return Object.entries(value).flatMap(([k, v]) => linesOf(v).map((line) => `${FIELD_NAMES[k] ?? k}：${line}`))
  return []
}

function recordLine(record: Record<string, unknown>): string {
  return Object.values(record)
    .flatMap((v) => linesOf(v))
    .join(' · ')
}

export interface Headline {
  verdict: string
  score: number | null // out of 5
  modelUsed: boolean
  warning: string
}

// The verdict and the overall score (the scorer says total_score, the doctor overall_score).
export function headline(result: Result): Headline {
  const score = numberOf(result.total_score) ?? numberOf(result.overall_score)
  return {
    verdict: typeof result.verdict === 'string' ? result.verdict : '',
    score: score === null ? null : Math.min(5, Math.max(0, score)),
    modelUsed: result.model_used !== false,
    warning: typeof result.warning === 'string' ? result.warning : '',
  }
}

export interface Bar {
  name: string
  score: number | null // as given
  percent: number // 0–100 of the card's scale
  reason: string
}

// The scorecard as bars. Items are scored 0–1 as asked, but a model may use 0–5, 0–10 or 0–100
// for a whole card; the scale is the smallest of those that holds every score.
export function scoreBars(result: Result): Bar[] {
  const card = Array.isArray(result.scorecard) ? result.scorecard : []
  const items = card.filter(isRecord).map((item) => ({
    name: typeof item.name === 'string' && item.name.trim() ? item.name.trim() : '未命名项',
    score: numberOf(item.score),
    reason: linesOf(item.reason).join('；'),
  }))
  const top = Math.max(0, ...items.map((i) => i.score ?? 0))
  const scale = [1, 5, 10, 100].find((s) => top <= s) ?? top
  return items.map((i) => ({
    ...i,
    percent: i.score === null ? 0 : Math.round((Math.min(scale, Math.max(0, i.score)) / scale) * 100),
  }))
}

export interface Finding {
  severity: 'high' | 'medium' | 'low' | ''
  where: string
  issue: string
  fix: string
}

const SEVERITY: Record<string, Finding['severity']> = {
  high: 'high',
  高: 'high',
  严重: 'high',
  medium: 'medium',
  中: 'medium',
  low: 'low',
  低: 'low',
}

// The doctor's top issues, each with where it is and how to fix it; plain texts become issues.
export function findings(result: Result): Finding[] {
  const list = Array.isArray(result.top_issues) ? result.top_issues : []
  return list.flatMap((item): Finding[] => {
    if (typeof item === 'string') return item.trim() ? [{ severity: '', where: '', issue: item.trim(), fix: '' }] : []
    if (!isRecord(item)) return []
    const issue = linesOf(item.issue).join('；')
    const fix = linesOf(item.fix).join('；')
    if (!issue && !fix) return []
    const severity = typeof item.severity === 'string' ? (SEVERITY[item.severity.trim().toLowerCase()] ?? '') : ''
    return [{ severity, where: linesOf(item.where).join('；'), issue, fix }]
  })
}

export interface Section {
  key: string
  label: string
  lines: string[]
}

// The named members of a result that hold something, as labelled lists, in the given order.
export function sections(result: Result, labels: ReadonlyArray<readonly [string, string]>): Section[] {
  return labels
    .map(([key, label]) => ({ key, label, lines: linesOf(result[key]) }))
    .filter((s) => s.lines.length > 0)
}

export interface Variant {
  videoTitle: string
  coverTitle: string
  coverSubtitle: string
  hookType: string
  why: string
  risk: string
  complianceNote: string
  recommended: boolean
}

const text = (value: unknown) => linesOf(value).join('；')

// The title and cover variants to pick from; the recommended one is marked when its index is
// one of them.
export function variants(result: Result): Variant[] {
  const list = Array.isArray(result.variants) ? result.variants : []
  const recommended = numberOf(result.recommended_index)
  return list.filter(isRecord).flatMap((v, i): Variant[] => {
    const variant = {
      videoTitle: text(v.video_title),
      coverTitle: text(v.cover_title),
      coverSubtitle: text(v.cover_subtitle),
      hookType: text(v.hook_type),
      why: text(v.why),
      risk: text(v.risk),
      complianceNote: text(v.compliance_note),
      recommended: recommended === i,
    }
    return variant.videoTitle || variant.coverTitle ? [variant] : []
  })
}
