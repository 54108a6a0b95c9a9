// What a newcomer must set before a first video or article: the services, each with the keys
// that serve it and how far it is along (not filled, filled, tried and working, tried and refused).

import type { ServiceTestResult, SettingStatus } from '@/api'

export type ServiceState = '未填' | '已填' | '已验证' | '验证失败'

export interface ServiceNeed {
  id: 'chat' | 'speech' | 'recognition' | 'image'
  label: string
  group: string // the settings group holding its keys
  keys: string[]
  modes: Array<'video' | 'article'>
  note: string
}

// A test result, kept with the keys it was made with: a key changed since makes it stale.
export interface StoredCheck extends ServiceTestResult {
  fingerprint: string
}

export interface ServiceLine extends ServiceNeed {
  state: ServiceState
  reason: string
}

const IMAGE_SERVICES: Record<string, { group: string; key: string; label: string }> = {
  ark: { group: 'ark_image', key: 'ARK_API_KEY', label: '生图（火山方舟）' },
  apiyi: { group: 'apiyi_image', key: 'APIYI_API_KEY', label: '生图（API易）' },
  shengsuanyun: { group: 'ssy_image', key: 'SSY_API_KEY', label: '生图（胜算云）' },
}

const SPEECH_KEYS = ['VOLC_TTS_APP_KEY', 'VOLC_TTS_ACCESS_KEY']
const RECOGNITION_KEYS = ['VOLC_ASR_APP_KEY', 'VOLC_ASR_ACCESS_KEY']

function filled(status: Record<string, SettingStatus>, key: string) {
  return status[key]?.configured === true
}

// The service lines for the settings as they stand. Recognition uses the speech keys unless it
// has its own; the image line follows the chosen image service.
export function serviceNeeds(status: Record<string, SettingStatus>): ServiceNeed[] {
  const image = IMAGE_SERVICES[status.IMAGE_PROVIDER?.value || 'ark'] ?? IMAGE_SERVICES.ark!
  const ownRecognition = RECOGNITION_KEYS.some((k) => filled(status, k))
  return [
    { id: 'chat', label: '文本模型（DeepSeek）', group: 'deepseek', keys: ['DEEPSEEK_API_KEY'], modes: ['video', 'article'], note: '写文案、规划场景' },
    { id: 'speech', label: '语音合成（豆包 TTS）', group: 'volc_tts', keys: SPEECH_KEYS, modes: ['video'], note: '把文案配成播客或单人旁白' },
    ownRecognition
      ? { id: 'recognition', label: '语音识别（豆包 ASR）', group: 'volc_asr', keys: RECOGNITION_KEYS, modes: ['video'], note: '为视频生成字幕' }
      : { id: 'recognition', label: '语音识别（豆包 ASR）', group: 'volc_tts', keys: SPEECH_KEYS, modes: ['video'], note: '为视频生成字幕；留空时复用语音合成的密钥' },
    { id: 'image', label: image.label, group: image.group, keys: [image.key], modes: ['video', 'article'], note: '生成场景图和封面；「生图模式」可换一家' },
  ]
}

// What identifies the keys a test was made with, without holding them: their masked forms.
export function fingerprint(status: Record<string, SettingStatus>, keys: string[]): string {
  return keys.map((k) => status[k]?.masked ?? '').join('|')
}

export function serviceLines(
  status: Record<string, SettingStatus>,
  checks: Record<string, StoredCheck>,
): ServiceLine[] {
  return serviceNeeds(status).map((need) => {
    if (!need.keys.every((k) => filled(status, k))) return { ...need, state: '未填', reason: '' }
    const check = checks[need.group]
    if (!check || check.fingerprint !== fingerprint(status, need.keys)) return { ...need, state: '已填', reason: '' }
    return check.ok ? { ...need, state: '已验证', reason: check.message } : { ...need, state: '验证失败', reason: check.message }
  })
}

// Whether a channel of this kind has every service it needs filled in.
export function readyFor(lines: ServiceLine[], mode: 'video' | 'article'): boolean {
  return lines.filter((l) => l.modes.includes(mode)).every((l) => l.state !== '未填')
}

// The settings key a message names, for a button to the setting that fixes it.
export function settingKeyIn(message: string, keys: readonly string[]): string | null {
  let found: string | null = null
  for (const key of keys) {
    const at = message.indexOf(key)
    // The longest name wins where one contains another (VOLC_TTS_APP_KEY in VOLC_TTS_APP_KEY_X).
    if (at >= 0 && (!found || key.length > found.length)) found = key
  }
  return found
}
