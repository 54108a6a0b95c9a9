// The 图文 tab's reading of what the server answers: where a topic's conversion stands, the
// author's notes against their limit, the quality report's findings, which files are the article
// to preview, and the article's plain text for the clipboard.

import type { ConversionStatus, FileEntry } from '@/api'

// The steps of 一键转图文, as the job route takes them.
export const CONVERSION_JOB_STEPS = ['article_rewrite', 'article_review', 'article']

export const MAX_AUTHOR_NOTES_CHARS = 6000

export type Stage = 'unsupported' | 'missing' | 'ready' | 'generated' | 'stale'

export function stageOf(status: ConversionStatus): Stage {
  if (!status.supported) return 'unsupported'
  if (status.generated) return status.stale ? 'stale' : 'generated'
  return status.ready ? 'ready' : 'missing'
}

export const STAGE_TEXT: Record<Stage, { label: string; type: 'info' | 'warning' | 'success' | 'danger' }> = {
  unsupported: { label: '图文频道', type: 'info' },
  missing: { label: '素材未就绪', type: 'danger' },
  ready: { label: '可以转换', type: 'info' },
  generated: { label: '已生成', type: 'success' },
  stale: { label: '素材有变化，建议重新转换', type: 'warning' },
}

// Trimmed like the server stores them, counted in characters (not UTF-16 units: an emoji is one).
export function notesLength(text: string): number {
  let n = 0
  for (const ch of text) if (!/\s/u.test(ch)) n++
  return n
}

export function notesTooLong(text: string): boolean {
  return [...text.trim()].length > MAX_AUTHOR_NOTES_CHARS
}

export type Severity = 'error' | 'warning' | 'info'

export interface Finding {
  code: string
  severity: Severity
  message: string
}

export interface QualityReport {
  score: number
  passed: boolean
  findings: Finding[]
  bodyLen: number | null
  title: string
  automaticRewrites: number
  leadSuppressedReason: string
}

const SEVERITIES: Severity[] = ['error', 'warning', 'info']

export const SEVERITY_TEXT: Record<Severity, { label: string; type: 'danger' | 'warning' | 'info' }> = {
  error: { label: '结构错误', type: 'danger' },
  warning: { label: '需修改', type: 'warning' },
  info: { label: '提示', type: 'info' },
}

// The stored report as the tab shows it; anything malformed reads as no report rather than
// breaking the page (the file is ours, but an older version or a hand edit may have left it so).
export function readReport(raw: unknown): QualityReport | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null
  const r = raw as Record<string, unknown>
  if (typeof r.score !== 'number') return null
  const findings: Finding[] = []
  for (const f of Array.isArray(r.findings) ? r.findings : []) {
    if (!f || typeof f !== 'object') continue
    const { code, severity, message } = f as Record<string, unknown>
    if (typeof message !== 'string') continue
    findings.push({
      code: typeof code === 'string' ? code : '',
      severity: SEVERITIES.includes(severity as Severity) ? (severity as Severity) : 'info',
      message,
    })
  }
  return {
    score: r.score,
    passed: r.passed === true,
    findings,
    bodyLen: typeof r.body_len === 'number' ? r.body_len : null,
    title: typeof r.title === 'string' ? r.title : '',
    automaticRewrites: typeof r.automatic_rewrites === 'number' ? r.automatic_rewrites : 0,
    leadSuppressedReason: typeof r.lead_suppressed_reason === 'string' ? r.lead_suppressed_reason : '',
  }
}

// The conversion's published article and its report, or an article channel's own article.
export interface ArticleFiles {
  html: FileEntry | null
  report: FileEntry | null
}

export function articleFiles(files: FileEntry[], articleChannel: boolean): ArticleFiles {
  const at = (path: string) => files.find((f) => f.relative_path === path) ?? null
  return articleChannel
    ? { html: at('发布/article.html'), report: null }
    : { html: at('发布/图文/article.html'), report: at('图文/quality-report.json') }
}

const BLOCK_END = /<\/(p|h[1-6]|li|blockquote|figure|section|div|tr)\s*>|<br\s*\/?>/gi
const ENTITIES: Record<string, string> = {
  amp: '&',
  lt: '<',
  gt: '>',
  quot: '"',
  apos: "'",
  nbsp: ' ',
  ldquo: '“',
  rdquo: '”',
  lsquo: '‘',
  rsquo: '’',
  mdash: '—',
  hellip: '…',
  middot: '·',
}

// The article's text for editors that take no HTML: one paragraph per block, tags, styles and
// scripts dropped, entities decoded.
export function articlePlainText(html: string): string {
  const body = /<body[^>]*>([\s\S]*)<\/body>/i.exec(html)?.[1] ?? html
  return body
    .replace(/<(style|script|head|title)[^>]*>[\s\S]*?<\/\1\s*>/gi, '')
    .replace(BLOCK_END, '\n\n')
    .replace(/<[^>]*>/g, '')
    .replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, name: string) => {
      if (name[0] === '#') {
        const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10)
        return Number.isFinite(code) && code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole
      }
      return ENTITIES[name.toLowerCase()] ?? whole
    })
    .split('\n')
    .map((l) => l.replace(/[ \t\u00a0]+/g, ' ').trim())
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim()
}

// What an editor keeps when the article is pasted: the <body>'s content, without the document
// shell that some editors would paste as text.
export function articleBodyHtml(html: string): string {
  return (/<body[^>]*>([\s\S]*)<\/body>/i.exec(html)?.[1] ?? html).trim()
}
