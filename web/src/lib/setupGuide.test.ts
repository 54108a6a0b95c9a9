import { describe, expect, it } from 'vitest'
import { fingerprint, readyFor, serviceLines, settingKeyIn } from './setupGuide'

const filled = (masked: string) => ({ configured: true, masked })
const empty = { configured: false, masked: '' }

const video = {
  DEEPSEEK_API_KEY: filled('...aaaa'),
  VOLC_TTS_APP_KEY: filled('...bbbb'),
  VOLC_TTS_ACCESS_KEY: filled('...cccc'),
  VOLC_ASR_APP_KEY: empty,
  VOLC_ASR_ACCESS_KEY: empty,
  ARK_API_KEY: filled('...dddd'),
  IMAGE_PROVIDER: { configured: false, masked: '', value: '' },
}

describe('service lines', () => {
  it.each([
    ['nothing filled', {}, {}, { chat: '未填', speech: '未填', recognition: '未填', image: '未填' }],
    ['all filled, none tried', video, {}, { chat: '已填', speech: '已填', recognition: '已填', image: '已填' }],
    [
      'a working and a refused key',
      video,
      {
        deepseek: { ok: true, message: '可用', fingerprint: '...aaaa' },
        ark_image: { ok: false, message: 'API Key 无效', fingerprint: '...dddd' },
      },
      { chat: '已验证', speech: '已填', recognition: '已填', image: '验证失败' },
    ],
    [
      'a key changed since its test',
      { ...video, DEEPSEEK_API_KEY: filled('...zzzz') },
      { deepseek: { ok: true, message: '可用', fingerprint: '...aaaa' } },
      { chat: '已填', speech: '已填', recognition: '已填', image: '已填' },
    ],
    [
      'recognition follows the speech keys until it has its own',
      video,
      { volc_tts: { ok: false, message: '鉴权失败', fingerprint: '...bbbb|...cccc' } },
      { chat: '已填', speech: '验证失败', recognition: '验证失败', image: '已填' },
    ],
    [
      'the image line follows the chosen service',
      { ...video, IMAGE_PROVIDER: { configured: true, masked: 'apiyi', value: 'apiyi' } },
      {},
      { chat: '已填', speech: '已填', recognition: '已填', image: '未填' },
    ],
  ])('%s', (_, status, checks, want) => {
    const lines = serviceLines(status, checks)
    expect(Object.fromEntries(lines.map((l) => [l.id, l.state]))).toEqual(want)
  })

  it('keeps the reason of a refusal and names the group to fix', () => {
    const lines = serviceLines(video, { ark_image: { ok: false, message: 'API Key 无效', fingerprint: '...dddd' } })
    expect(lines.find((l) => l.id === 'image')).toMatchObject({ group: 'ark_image', reason: 'API Key 无效' })
  })

  it('an article channel needs no speech', () => {
    const lines = serviceLines({ DEEPSEEK_API_KEY: filled('...a'), ARK_API_KEY: filled('...d') }, {})
    expect(readyFor(lines, 'article')).toBe(true)
    expect(readyFor(lines, 'video')).toBe(false)
  })

  it('fingerprints by the masked forms only', () => {
    expect(fingerprint(video, ['VOLC_TTS_APP_KEY', 'VOLC_TTS_ACCESS_KEY'])).toBe('...bbbb|...cccc')
  })
})

describe('the setting a message names', () => {
  const keys = ['DEEPSEEK_API_KEY', 'VOLC_TTS_APP_KEY', 'VOLC_TTS_APP_KEY_ID']
  it.each([
    ['未配置 DEEPSEEK_API_KEY。请在项目根目录 .env 中设置，或导出环境变量 DEEPSEEK_API_KEY=sk-xxxx', 'DEEPSEEK_API_KEY'],
    ['缺少 VOLC_TTS_APP_KEY_ID', 'VOLC_TTS_APP_KEY_ID'],
    ['语音服务拒绝连接', null],
  ])('%s', (message, want) => {
    expect(settingKeyIn(message, keys)).toBe(want)
  })
})
