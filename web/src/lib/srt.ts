// Subtitles arrive as SRT (audio/subtitles.srt); browsers only take WebVTT in a <track>.

export interface Cue {
  start: number // seconds
  end: number
  text: string
}

const TIME = /^(\d+):(\d{1,2}):(\d{1,2})(?:[,.](\d{1,3}))?$/

function parseTime(text: string): number | null {
  const m = TIME.exec(text.trim())
  if (!m) return null
  const [, h, min, s, ms = '0'] = m
  return Number(h) * 3600 + Number(min) * 60 + Number(s) + Number(ms.padEnd(3, '0')) / 1000
}

// Reads the cues of an SRT text; blocks without a valid time line or without text are skipped,
// the way the production reads them, so the captions match what was burnt into the video.
export function parseSrt(srt: string): Cue[] {
  const text = srt.replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n')
  const cues: Cue[] = []
  for (const block of text.split(/\n[ \t]*\n/)) {
    const lines = block.split('\n').filter((l) => l.trim() !== '')
    const at = lines.findIndex((l) => l.includes('-->'))
    if (at < 0) continue
    const [from = '', to = ''] = (lines[at] ?? '').split('-->')
    // Position settings may follow the end time ("00:00:02,000 X1:…").
    const start = parseTime(from)
    const end = parseTime(to.trim().split(/\s+/)[0] ?? '')
    const body = lines
      .slice(at + 1)
      .join('\n')
      .trim()
    if (start === null || end === null || end < start || body === '') continue
    cues.push({ start, end, text: body })
  }
  return cues
}

function vttTime(seconds: number): string {
  const ms = Math.round(seconds * 1000)
  const h = Math.floor(ms / 3_600_000)
  const m = Math.floor((ms % 3_600_000) / 60_000)
  const s = Math.floor((ms % 60_000) / 1000)
  const pad = (n: number, w = 2) => String(n).padStart(w, '0')
  return `${pad(h)}:${pad(m)}:${pad(s)}.${pad(ms % 1000, 3)}`
}

// Cue text is markup in WebVTT; escaping ">" also keeps a "-->" in the text from ending the cue.
function vttText(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
}

// `settings` are WebVTT cue settings added to every cue, such as "line:8%" to show the captions
// near the top of the picture.
export function srtToVtt(srt: string, settings = ''): string {
  const after = settings ? ` ${settings}` : ''
  const cues = parseSrt(srt).map((c) => `${vttTime(c.start)} --> ${vttTime(c.end)}${after}\n${vttText(c.text)}`)
  return ['WEBVTT', ...cues].join('\n\n') + '\n'
}
