import { describe, expect, it } from 'vitest'
import type { SettingMeta, SettingStatus } from '@/api'
import {
  changedValues,
  formatBytes,
  groupRows,
  initialDraft,
  lineBreakProblem,
  migrationDestination,
  migrationPercent,
  splitLinks,
} from './settings'

function row(key: string, group: string, extra: Partial<SettingMeta> = {}): SettingMeta {
  return {
    key,
    label: key,
    required: false,
    secret: false,
    default: '',
    description: '',
    group,
    options: [],
    allow_custom: false,
    widget: '',
    ...extra,
  }
}

const metadata = [
  row('API_KEY', 'b', { secret: true, label: '密钥' }),
  row('MODEL', 'a', { default: 'm1' }),
  row('HIDDEN', 'a', { widget: 'hidden' }),
  row('ORPHAN', 'nowhere'),
  row('VOLUME', 'b'),
]
const groups = [
  { key: 'a', label: '甲', description: '' },
  { key: 'b', label: '乙', description: '' },
  { key: 'empty', label: '空', description: '' },
]
const status: Record<string, SettingStatus> = {
  API_KEY: { configured: true, masked: '...1234' },
  MODEL: { configured: true, masked: 'm2', value: 'm2' },
  VOLUME: { configured: false, masked: '', value: '' },
}

describe('groupRows', () => {
  it('keeps the table order, hides hidden rows and empty groups, keeps strays at the end', () => {
    const views = groupRows(metadata, groups)
    expect(views.map((v) => [v.group.key, v.rows.map((r) => r.key)])).toEqual([
      ['a', ['MODEL']],
      ['b', ['API_KEY', 'VOLUME']],
      ['nowhere', ['ORPHAN']],
    ])
  })
})

describe('changedValues', () => {
  const draft = initialDraft(metadata, status)
  it('starts service keys empty and other settings at their value', () => {
    expect(draft).toMatchObject({ API_KEY: '', MODEL: 'm2', VOLUME: '' })
  })
  it.each([
    ['nothing touched', {}, {}],
    ['a typed key, trimmed', { API_KEY: ' sk-new \n' }, { API_KEY: 'sk-new' }],
    ['a key left blank', { API_KEY: '   ' }, {}],
    ['a setting changed', { MODEL: 'm3' }, { MODEL: 'm3' }],
    ['a setting set back to what the file holds', { MODEL: ' m2 ' }, {}],
    ['a setting emptied (the server would ignore it)', { MODEL: '' }, {}],
    ['a new setting', { VOLUME: '0.2' }, { VOLUME: '0.2' }],
  ])('%s', (_name, edits, expected) => {
    expect(changedValues({ ...draft, ...edits }, metadata, status)).toEqual(expected)
  })
})

describe('lineBreakProblem', () => {
  it.each([
    [{ API_KEY: 'sk-abc' }, null],
    [{ API_KEY: 'sk-abc\n' }, null],
    [{ API_KEY: 'sk\nX=1' }, '「密钥」不能包含换行或其他控制字符，请改成一行后再保存'],
    [{ MODEL: 'a\rb' }, '「MODEL」不能包含换行或其他控制字符，请改成一行后再保存'],
  ])('%j', (values, expected) => {
    expect(lineBreakProblem(values, metadata)).toBe(expected)
  })
})

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10 * 1024 * 1024, '10 MB'],
    [3.25 * 1024 ** 3, '3.3 GB'],
    [2 * 1024 ** 5, '2048 TB'],
  ])('%d → %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })
})

describe('splitLinks', () => {
  it.each([
    ['没有地址', [{ text: '没有地址' }]],
    [
      '申请 API Key：https://tavily.com/（需用邮箱注册）',
      [{ text: '申请 API Key：' }, { text: 'https://tavily.com/', href: 'https://tavily.com/' }, { text: '（需用邮箱注册）' }],
    ],
    [
      '费用：https://a.example/log',
      [{ text: '费用：' }, { text: 'https://a.example/log', href: 'https://a.example/log' }],
    ],
  ])('%s', (text, parts) => {
    expect(splitLinks(text)).toEqual(parts)
  })
})

describe('migrationPercent', () => {
  const MB = 1024 * 1024
  it.each([
    ['nothing copied yet', 'running', 0, 4 * MB, 0],
    ['nothing to copy while still checking', 'running', 0, 0, 0],
    ['part way', 'running', 3 * MB, 4 * MB, 75],
    ['rounded down, never 100 before the end', 'running', 4 * MB - 1, 4 * MB, 99],
    ['every byte across', 'running', 4 * MB, 4 * MB, 100],
    ['a file grew while copying', 'running', 5 * MB, 4 * MB, 100],
    ['finished with an empty folder', 'done', 0, 0, 100],
    ['failed part way keeps its figure', 'error', 1 * MB, 4 * MB, 25],
    ['a damaged answer', 'running', Number.NaN, 4 * MB, 0],
  ] as const)('%s', (_name, status, copied, total, percent) => {
    expect(migrationPercent({ status, copied_bytes: copied, total_bytes: total })).toBe(percent)
  })
})

describe('migrationDestination', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['/mnt/disk', '/mnt/disk/产物'],
    [' /mnt/disk/ ', '/mnt/disk/产物'],
    ['/', '/产物'],
    ['D:\\备份\\', 'D:\\备份\\产物'],
    ['D:\\', 'D:\\产物'],
    ['D:/备份', 'D:/备份/产物'],
    ['~/备份', '~/备份/产物'],
  ])('%j → %j', (typed, destination) => {
    expect(migrationDestination(typed)).toBe(destination)
  })
})
