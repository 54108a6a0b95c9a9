import { describe, expect, it } from 'vitest'
import { appendTranscript, isAudioName } from './transcript'

describe('appendTranscript', () => {
  const cases: Array<[string, string, string, string]> = [
    ['empty material', '', '模拟识别第1句。\n模拟识别第2句。', '模拟识别第1句。\n模拟识别第2句。'],
    ['after the material with a blank line', '采访要点：\n- 灯塔', '第一句。', '采访要点：\n- 灯塔\n\n第一句。'],
    ['trailing blank lines are not doubled', '要点\n\n\n  ', '第一句。', '要点\n\n第一句。'],
    ['leading blanks of the material stay', '  缩进的要点', '第一句。', '  缩进的要点\n\n第一句。'],
    ['a blank text changes nothing', '要点\n', ' \n ', '要点\n'],
  ]
  for (const [name, material, text, expected] of cases)
    it(name, () => {
      expect(appendTranscript(material, text)).toBe(expected)
    })
})

describe('isAudioName', () => {
  it('judges by the extension in any letter case', () => {
    expect(isAudioName('采访.WAV')).toBe(true)
    expect(isAudioName('voice.memo.m4a')).toBe(true)
    expect(isAudioName('notes.txt')).toBe(false)
    expect(isAudioName('.wav')).toBe(false)
    expect(isAudioName('recording')).toBe(false)
  })
})
