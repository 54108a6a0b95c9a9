import { describe, expect, it } from 'vitest'
import type { ChannelForm } from '@/api'
import { channelKeyProblem, formFrom, globalDefault, saveBody } from './channelForm'

const BUILTIN = ['单人图文', '单人讲故事', '双人讲故事']

describe('channelKeyProblem', () => {
  it.each([
    ['  我的频道 ', null],
    ['', '请填写频道名'],
    ['   ', '请填写频道名'],
    ['a/b', '频道名不能包含 / \\ .. 或换行'],
    ['..', '频道名不能包含 / \\ .. 或换行'],
    ['换\n行', '频道名不能包含 / \\ .. 或换行'],
    ['问号?', '频道名不能包含 < > : " | ? * 这些字符'],
    ['.隐藏', '频道名不能以 . 开头或结尾'],
    ['结尾.', '频道名不能以 . 开头或结尾'],
    ['字'.repeat(80), null],
    ['字'.repeat(81), '频道名过长（≤ 80 字）'],
    ['双人讲故事', '「双人讲故事」是体验频道名，请换一个频道名'],
    ['已有', '频道名已存在：已有'],
  ])('%j', (key, problem) => {
    expect(channelKeyProblem(key, ['已有'], BUILTIN)).toBe(problem)
  })
})

const source: ChannelForm = {
  key: '双人讲故事',
  name: '双人讲故事',
  brand_name: '岚舟',
  default_disclaimer: '',
  release_tags: '#故事',
  prompt: '# 提示词\n',
  cover_footnote_line_1: '',
  cover_footnote_line_2: '',
  cover_style: 'ink',
  version: 'v1',
  mode: 'video',
  voice_mode: 'dual',
  tts_speaker_1: 'zh_female_a',
  tts_speaker_2: 'zh_male_b',
  tts_random_order: 'true',
  tts_action: '3',
  tts_speech_rate: '1.15',
  tts_engine: '',
  tts_voice_instruction: '',
  generate_cover_landscape: true,
  generate_cover_portrait: false,
  builtin: true,
  builtin_locked: true,
}

describe('forms', () => {
  it('a copy of a built-in channel keeps its settings but not its identity', () => {
    const copy = formFrom(source, '新频道')
    expect(copy).toMatchObject({ key: '新频道', name: '', brand_name: '', builtin: false, builtin_locked: false })
    expect(copy.prompt).toBe(source.prompt)
    expect(copy.tts_speech_rate).toBe('1.15')
    expect(copy.generate_cover_portrait).toBe(false)
  })

  it('the saved body carries every editable field and no read-only one', () => {
    const body = saveBody(source)
    expect(body).not.toHaveProperty('builtin')
    expect(body).not.toHaveProperty('key')
    expect(body).not.toHaveProperty('builtin_locked')
    expect(body.tts_speaker_2).toBe('zh_male_b')
    expect(body.generate_cover_portrait).toBe(false)
    expect(saveBody(source, ' 新 ').key).toBe('新')
  })

  it.each([
    [[{ key: 'VOLC_TTS_SPEAKER_1', default: 'zh_male_x' }], 'zh_male_x'],
    [[{ key: 'OTHER', default: 'x' }], ''],
    [{}, ''],
    [null, ''],
  ])('global default from %j', (metadata, expected) => {
    expect(globalDefault(metadata, 'VOLC_TTS_SPEAKER_1')).toBe(expected)
  })
})
