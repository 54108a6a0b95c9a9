// Which voice samples the page can play: the boot data names each sample file by voice id.

// The address of a voice's sample, or null when there is none. The map comes from the server
// as a plain JSON object; a voice id such as "constructor" must not find an inherited member.
export function previewUrl(previews: unknown, voice: string | null | undefined): string | null {
  const id = (voice ?? '').trim()
  if (!id || typeof previews !== 'object' || previews === null || Array.isArray(previews)) return null
  if (!Object.prototype.hasOwnProperty.call(previews, id)) return null
  const url = (previews as Record<string, unknown>)[id]
  return typeof url === 'string' && url !== '' ? url : null
}

// One sample at a time on the whole page: starting another stops the one playing.
let playingNow: HTMLAudioElement | null = null

export function takeTurn(audio: HTMLAudioElement) {
  if (playingNow && playingNow !== audio) {
    playingNow.pause()
    playingNow.currentTime = 0
  }
  playingNow = audio
}
