import { describe, expect, it } from 'vitest'
import { parseSrt, srtToVtt } from './srt'

describe('srtToVtt', () => {
  const cases: Array<{ name: string; srt: string; settings?: string; vtt: string }> = [
    {
      name: 'commas become dots and the numbers go',
      srt: '1\n00:00:00,000 --> 00:00:01,500\n今天我们聊一座灯塔。\n\n2\n00:00:01,500 --> 00:00:03,020\n它亮了一百年吗？\n',
      vtt: 'WEBVTT\n\n00:00:00.000 --> 00:00:01.500\n今天我们聊一座灯塔。\n\n00:00:01.500 --> 00:00:03.020\n它亮了一百年吗？\n',
    },
    {
      name: 'Windows line ends, a byte-order mark and blank lines with spaces',
      srt: '\uFEFF1\r\n00:00:01,000 --> 00:00:02,000\r\n第一行\r\n第二行\r\n \r\n2\r\n00:00:02,000 --> 00:00:03,000\r\n再见\r\n',
      vtt: 'WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n第一行\n第二行\n\n00:00:02.000 --> 00:00:03.000\n再见\n',
    },
    {
      name: 'blocks without text or with a broken time are dropped',
      srt: '1\n00:00:00,000 --> 00:00:01,000\n\n2\n00:00:xx,000 --> 00:00:02,000\n坏的\n\n3\n00:00:02,000 --> 00:00:03,000\n好的\n',
      vtt: 'WEBVTT\n\n00:00:02.000 --> 00:00:03.000\n好的\n',
    },
    {
      name: 'markup characters and arrows in the text are escaped',
      srt: '1\n00:00:00,000 --> 00:00:01,000\nA<B & C --> D\n',
      vtt: 'WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nA&lt;B &amp; C --&gt; D\n',
    },
    {
      name: 'short millisecond fields and hours beyond one digit',
      srt: '7\n1:02:03,5 --> 01:02:04.25\n长视频\n',
      vtt: 'WEBVTT\n\n01:02:03.500 --> 01:02:04.250\n长视频\n',
    },
    { name: 'an empty file is an empty track', srt: '', vtt: 'WEBVTT\n' },
    {
      name: 'cue settings follow every time line',
      srt: '1\n00:00:00,000 --> 00:00:01,000 X1:10 X2:20\n甲\n\n2\n00:00:01,000 --> 00:00:02,000\n乙\n',
      settings: 'line:8%',
      vtt: 'WEBVTT\n\n00:00:00.000 --> 00:00:01.000 line:8%\n甲\n\n00:00:01.000 --> 00:00:02.000 line:8%\n乙\n',
    },
  ]
  it.each(cases)('$name', ({ srt, settings, vtt }) => {
    expect(srtToVtt(srt, settings)).toBe(vtt)
  })
})

describe('parseSrt', () => {
  it('reads times in seconds and keeps multi-line text', () => {
    expect(parseSrt('1\n00:01:02,345 --> 00:01:03,000\n甲\n乙\n')).toEqual([
      { start: 62.345, end: 63, text: '甲\n乙' },
    ])
  })
  it('refuses a cue that ends before it starts', () => {
    expect(parseSrt('1\n00:00:05,000 --> 00:00:04,000\n倒流\n')).toEqual([])
  })
})
