// A recording's text added to a topic's material.

// The formats the recogniser takes (the workbench answers others with its own message).
export const AUDIO_EXTENSIONS = ['.aac', '.amr', '.m4a', '.mp3', '.mp4', '.ogg', '.opus', '.pcm', '.spx', '.wav']

export function isAudioName(name: string): boolean {
  const dot = name.lastIndexOf('.')
  return dot > 0 && AUDIO_EXTENSIONS.includes(name.slice(dot).toLowerCase())
}

// The material with the recognised text after it, a blank line between; what the user wrote
// stays as it is.
export function appendTranscript(material: string, text: string): string {
  const addition = text.trim()
  if (!addition) return material
  const kept = material.replace(/\s+$/, '')
  return kept ? `${kept}\n\n${addition}` : addition
}
