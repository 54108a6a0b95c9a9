import type { MigrationStatus, SettingGroup, SettingMeta, SettingStatus } from '@/api'

export interface GroupView {
  group: SettingGroup
  rows: SettingMeta[]
}

// The groups in the table's order with the rows the page shows; a row naming a group the table
// does not list still appears, in a group of its own at the end, rather than vanishing.
export function groupRows(metadata: SettingMeta[], groups: SettingGroup[]): GroupView[] {
  const views: GroupView[] = groups.map((group) => ({ group, rows: [] }))
  const byKey = new Map(views.map((view) => [view.group.key, view]))
  for (const row of metadata) {
    if (row.widget === 'hidden') continue
    let view = byKey.get(row.group)
    if (!view) {
      view = { group: { key: row.group, label: row.group || '其他设置', description: '' }, rows: [] }
      byKey.set(row.group, view)
      views.push(view)
    }
    view.rows.push(row)
  }
  return views.filter((view) => view.rows.length > 0)
}

// What the form starts from: the current value of ordinary settings; nothing for service keys,
// whose value the page never receives.
export function initialDraft(metadata: SettingMeta[], status: Record<string, SettingStatus>): Record<string, string> {
  const draft: Record<string, string> = {}
  for (const row of metadata) draft[row.key] = row.secret ? '' : (status[row.key]?.value ?? '')
  return draft
}

// The values a save sends: what the user changed and is not blank (the server ignores blanks,
// so a field cannot be emptied from here; sending one would only suggest otherwise).
export function changedValues(
  draft: Record<string, string>,
  metadata: SettingMeta[],
  status: Record<string, SettingStatus>,
): Record<string, string> {
  const out: Record<string, string> = {}
  for (const row of metadata) {
    const value = (draft[row.key] ?? '').trim()
    if (!value) continue
    if (!row.secret && value === (status[row.key]?.value ?? '').trim()) continue
    out[row.key] = value
  }
  return out
}

// The server refuses a value with a line break; saying which field before sending is kinder.
// A pasted key often ends with one, which is trimmed away rather than refused.
export function lineBreakProblem(values: Record<string, string>, metadata: SettingMeta[]): string | null {
  for (const [key, value] of Object.entries(values)) {
    if (/[\u0000-\u001f\u007f]/.test(value.trim())) {
      const label = metadata.find((row) => row.key === key)?.label ?? key
      return `「${label}」不能包含换行或其他控制字符，请改成一行后再保存`
    }
  }
  return null
}

// What an unfilled field says it will use.
export function placeholderFor(row: SettingMeta, state: SettingStatus | undefined): string {
  if (row.secret) return state?.configured ? `已填写（${state.masked}），留空则保持不变` : row.required ? '必填，尚未填写' : '未填写'
  return row.default ? `留空则用默认值 ${row.default}` : '未填写'
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

// 1536 → "1.5 KB"; whole numbers below ten units keep one decimal so sizes line up.
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B'
  let value = bytes
  let unit = 0
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit += 1
  }
  if (unit === 0) return `${bytes} B`
  return `${value < 10 ? value.toFixed(1) : Math.round(value).toString()} ${UNITS[unit]}`
}

// Help texts carry addresses; the page turns them into links.
export function splitLinks(text: string): { text: string; href?: string }[] {
  const parts: { text: string; href?: string }[] = []
  const pattern = /https?:\/\/[^\s（）「」，。；]+/g
  let last = 0
  for (const match of text.matchAll(pattern)) {
    const start = match.index ?? 0
    if (start > last) parts.push({ text: text.slice(last, start) })
    parts.push({ text: match[0], href: match[0] })
    last = start + match[0].length
  }
  if (last < text.length) parts.push({ text: text.slice(last) })
  return parts
}

// How much of the products folder the move has copied, in whole percent. Rounded down, so 100
// appears only when every byte is across; a figure past the total (a file grew meanwhile) stays
// at 100, and a finished move is 100 even when there was nothing to copy.
export function migrationPercent(m: Pick<MigrationStatus, 'status' | 'copied_bytes' | 'total_bytes'>): number {
  if (m.status === 'done') return 100
  if (!(m.total_bytes > 0) || !(m.copied_bytes > 0)) return 0
  return Math.min(100, Math.floor((m.copied_bytes / m.total_bytes) * 100))
}

// The folder the products will live in: "产物" inside the folder the user typed (the server makes
// it there), written with the separator the typed path uses. Empty while nothing is typed.
export function migrationDestination(target: string): string {
  const typed = target.trim()
  if (!typed) return ''
  const separator = typed.includes('\\') && !typed.includes('/') ? '\\' : '/'
  return typed.replace(/[\\/]+$/, '') + separator + '产物'
}
