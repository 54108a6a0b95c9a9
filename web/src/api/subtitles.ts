// A topic's subtitle cues: read, corrected from the script, saved by hand.

import type { CueChange, EditCue } from '@/lib/subtitleEdit'
import { request } from './client'

export interface SubtitleCues {
  cues: EditCue[]
  audio_ms: number | null // the spoken audio's length; null when it cannot be read
}

export interface CorrectionProposal {
  changes: CueChange[]
  kept: { cue: number; reason: string }[]
  refusal: string // set when the audio does not follow the script; then nothing is proposed
  agreement: number // share of the recognised characters found in the script, 0 to 1
}

const path = (id: number) => `/api/projects/${id}/subtitles`

export const subtitles = {
  get: (id: number) => request<SubtitleCues>('GET', path(id)),
  propose: (id: number) => request<CorrectionProposal>('POST', `${path(id)}/corrections`),
  save: (id: number, cues: EditCue[]) =>
    request<{ ok: true; count: number }>('POST', path(id), { json: { cues } }),
}
