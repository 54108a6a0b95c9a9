// The channel page's rules that are not layout: which keys a new channel may have (the server
// checks again; this only answers before the round trip), the body a form is saved as, and the
// global values a channel follows when it leaves a field empty.

import type { ChannelForm } from '@/api'

const FORBIDDEN = /[<>:"|?*]/
const CONTROL = /[\u0000-\u001f\u007f]/

// Why a key cannot name a new channel, or null when it can.
export function channelKeyProblem(raw: string, taken: string[], builtin: string[]): string | null {
  const key = raw.trim()
  if (!key) return '请填写频道名'
  if (key.includes('/') || key.includes('\\') || key.includes('..') || CONTROL.test(key))
    return '频道名不能包含 / \\ .. 或换行'
  if (FORBIDDEN.test(key)) return '频道名不能包含 < > : " | ? * 这些字符'
  if (key.startsWith('.') || key.endsWith('.')) return '频道名不能以 . 开头或结尾'
  if ([...key].length > 80) return '频道名过长（≤ 80 字）'
  if (builtin.includes(key)) return `「${key}」是体验频道名，请换一个频道名`
  if (taken.includes(key)) return `频道名已存在：${key}`
  return null
}

const READ_ONLY: (keyof ChannelForm)[] = ['key', 'builtin', 'builtin_locked']

// The request body for saving a form: what the server reads, without the read-only members.
export function saveBody(form: ChannelForm, key?: string): Record<string, unknown> {
  const body: Record<string, unknown> = {}
  for (const [name, value] of Object.entries(form))
    if (!READ_ONLY.includes(name as keyof ChannelForm)) body[name] = value
  if (key !== undefined) body.key = key.trim()
  return body
}

// A new channel's form, starting from an existing channel's: everything but its identity.
export function formFrom(source: ChannelForm, key: string): ChannelForm {
  const name = source.builtin ? '' : source.name
  return { ...source, key, name, brand_name: source.builtin ? '' : source.brand_name, builtin: false, builtin_locked: false }
}

interface SettingRow {
  key: string
  default?: unknown
}

// The global default of a setting from the boot data's settings metadata ("" when unknown).
export function globalDefault(metadata: unknown, key: string): string {
  if (!Array.isArray(metadata)) return ''
  const row = (metadata as SettingRow[]).find((r) => r && r.key === key)
  return row && typeof row.default === 'string' ? row.default : ''
}
