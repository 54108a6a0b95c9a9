import { describe, expect, it } from 'vitest'
import { previewUrl } from './voicePreview'

const previews = JSON.parse(
  '{"zh_a_uranus_bigtts": "/static/tts-previews/zh_a_uranus_bigtts.mp3", "zh_blank": ""}',
) as unknown

describe('previewUrl', () => {
  it.each([
    ['a voice with a sample', 'zh_a_uranus_bigtts', '/static/tts-previews/zh_a_uranus_bigtts.mp3'],
    ['a voice typed with spaces around it', '  zh_a_uranus_bigtts ', '/static/tts-previews/zh_a_uranus_bigtts.mp3'],
    ['a voice without a sample', 'zh_b_uranus_bigtts', null],
    ['no voice chosen', '', null],
    ['an inherited member of every object', 'constructor', null],
    ['another inherited member', '__proto__', null],
    ['an entry without an address', 'zh_blank', null],
  ])('%s', (_name, voice, expected) => {
    expect(previewUrl(previews, voice)).toBe(expected)
  })

  it.each([[undefined], [null], [[]], ['text']])('boot data without a sample map (%j)', (map) => {
    expect(previewUrl(map, 'zh_a_uranus_bigtts')).toBeNull()
  })
})
