// Editing a topic's subtitle cues by hand. Every operation returns a new list, so the editor can
// keep the lists it had as its undo history. Times are whole milliseconds, as the server keeps them.

export interface EditCue {
  start_ms: number
  end_ms: number
  text: string
}

// A change the script proposes for a cue (its index into the cues the proposal was made from).
export interface CueChange {
  cue: number
  before: string
  after: string
}

const pad = (n: number, width = 2) => String(n).padStart(width, '0')

// "01:02.345", or "1:01:02.345" past the hour: short enough to type, exact to the millisecond.
export function formatCueTime(ms: number): string {
  const whole = Math.max(0, Math.round(ms))
  const hours = Math.floor(whole / 3_600_000)
  const minutes = Math.floor((whole % 3_600_000) / 60_000)
  const seconds = Math.floor((whole % 60_000) / 1000)
  const rest = `${pad(minutes)}:${pad(seconds)}.${pad(whole % 1000, 3)}`
  return hours ? `${hours}:${rest}` : rest
}

const SECONDS = /^(\d+)(?:[.,](\d{1,3}))?$/

// Reads what a person types for a time: "12.5", "1:02.345", "1:01:02,3"; null when it is not one.
export function parseCueTime(text: string): number | null {
  const parts = text.trim().split(':')
  if (parts.length > 3 || parts.slice(0, -1).some((p) => !/^\d+$/.test(p))) return null
  const m = SECONDS.exec(parts[parts.length - 1]!)
  if (!m) return null
  const [hours, minutes] = parts.length === 3 ? parts.map(Number) : [0, parts.length === 2 ? Number(parts[0]) : 0]
  const seconds = Number(m[1])
  // Only the leading field may run past 59.
  if ((parts.length > 1 && seconds > 59) || (parts.length === 3 && minutes! > 59)) return null
  return ((hours! * 60 + minutes!) * 60 + seconds) * 1000 + Number((m[2] ?? '0').padEnd(3, '0'))
}

export interface CueProblem {
  cue: number // the index of the cue at fault; -1 when the list itself is
  message: string
}

// Why the cues cannot be saved, in the words the server uses; null when they can.
export function cueProblem(cues: EditCue[], audioMs: number | null): CueProblem | null {
  if (cues.length === 0) return { cue: -1, message: '字幕不能全部删除' }
  for (let i = 0; i < cues.length; i++) {
    const cue = cues[i]!
    const n = i + 1
    const fault = (message: string) => ({ cue: i, message })
    if (cue.text.trim() === '') return fault(`第 ${n} 条字幕没有文字`)
    if (cue.start_ms < 0) return fault(`第 ${n} 条字幕的开始时间不能为负`)
    if (cue.end_ms <= cue.start_ms) return fault(`第 ${n} 条字幕的结束时间不晚于开始时间`)
    const previous = cues[i - 1]
    if (previous && cue.start_ms < previous.end_ms)
      return fault(`第 ${n} 条字幕与上一条重叠（${formatCueTime(cue.start_ms)} 早于 ${formatCueTime(previous.end_ms)}）`)
    if (audioMs !== null && cue.end_ms > audioMs)
      return fault(`第 ${n} 条字幕超出音频时长（结束于 ${formatCueTime(cue.end_ms)}，音频只有 ${formatCueTime(audioMs)}）`)
  }
  return null
}

function replaced(cues: EditCue[], index: number, ...by: EditCue[]): EditCue[] {
  return [...cues.slice(0, index), ...by, ...cues.slice(index + 1)]
}

export function withText(cues: EditCue[], index: number, text: string): EditCue[] {
  return replaced(cues, index, { ...cues[index]!, text })
}

// Moves one edge of a cue. A boundary the cue shares with its neighbour (one ends where the
// other starts) moves for both, so nudging where one sentence ends opens no gap and no overlap.
export function withEdge(cues: EditCue[], index: number, edge: 'start' | 'end', ms: number): EditCue[] {
  const next = cues.map((c) => ({ ...c }))
  const cue = next[index]!
  if (edge === 'start') {
    const before = next[index - 1]
    if (before && before.end_ms === cue.start_ms) before.end_ms = ms
    cue.start_ms = ms
  } else {
    const after = next[index + 1]
    if (after && after.start_ms === cue.end_ms) after.start_ms = ms
    cue.end_ms = ms
  }
  return next
}

// Splits a cue at a character offset of its text; the time is shared in proportion to the
// characters on either side, as speech takes about as long per character. Null when either side
// would have no text.
export function splitCue(cues: EditCue[], index: number, at: number): EditCue[] | null {
  const cue = cues[index]!
  const chars = Array.from(cue.text)
  const offset = Array.from(cue.text.slice(0, at)).length
  const head = chars.slice(0, offset).join('').trim()
  const tail = chars.slice(offset).join('').trim()
  if (!head || !tail) return null
  const middle = cue.start_ms + Math.round(((cue.end_ms - cue.start_ms) * offset) / chars.length)
  return replaced(
    cues,
    index,
    { start_ms: cue.start_ms, end_ms: middle, text: head },
    { start_ms: middle, end_ms: cue.end_ms, text: tail },
  )
}

// Where to split when the caret gives no place: the punctuation nearest the middle, else the middle.
export function naturalSplit(text: string): number {
  const chars = Array.from(text)
  const middle = Math.floor(chars.length / 2)
  let best = -1
  chars.forEach((c, i) => {
    if (/[，。！？；、,.!?;]/.test(c) && i + 1 < chars.length && (best < 0 || Math.abs(i + 1 - middle) < Math.abs(best - middle)))
      best = i + 1
  })
  return chars.slice(0, best > 0 ? best : middle).join('').length
}

// Joins a cue with the one after it: one cue over both spans, the texts run together as Chinese
// is written (a space only between two Latin letters or digits).
export function joinWithNext(cues: EditCue[], index: number): EditCue[] | null {
  const cue = cues[index]
  const after = cues[index + 1]
  if (!cue || !after) return null
  const glue = /[A-Za-z0-9]$/.test(cue.text) && /^[A-Za-z0-9]/.test(after.text) ? ' ' : ''
  return [
    ...cues.slice(0, index),
    { start_ms: cue.start_ms, end_ms: after.end_ms, text: cue.text + glue + after.text },
    ...cues.slice(index + 2),
  ]
}

// The accepted changes applied. A change whose cue no longer reads as it did when proposed is
// left out, so a proposal never overwrites a hand edit; the count of those comes back too.
export function applyChanges(cues: EditCue[], changes: CueChange[], accepted: Set<number>): { cues: EditCue[]; stale: number } {
  const next = cues.map((c) => ({ ...c }))
  let stale = 0
  for (const change of changes) {
    if (!accepted.has(change.cue)) continue
    const cue = next[change.cue]
    if (!cue || cue.text !== change.before) {
      stale++
      continue
    }
    cue.text = change.after
  }
  return { cues: next, stale }
}
