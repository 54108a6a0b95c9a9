import { describe, expect, it } from 'vitest'
import { ApiError, detailText, withQuery } from './client'

describe('what an error detail shows', () => {
  it.each([
    ['a message', 'project not found', 'project not found'],
    [
      'an object with its own message',
      { code: 'topic_name_exists', detail: '主题「灯塔」在本频道已存在', suggested_name: '灯塔2' },
      '主题「灯塔」在本频道已存在',
    ],
    ['an object with "message"', { code: 'busy', message: '正在迁移' }, '正在迁移'],
    ['an object with only a code', { code: 'forbidden' }, 'forbidden'],
    [
      'the field errors of a refused body',
      [
        { loc: ['body', 'topic_name'], msg: 'Field required', type: 'missing' },
        { loc: ['body', 'pinned'], msg: 'Input should be a valid boolean', type: 'bool_parsing' },
      ],
      'Field required；Input should be a valid boolean',
    ],
    ['anything else as JSON', 42, '42'],
  ])('%s', (_name, detail, text) => {
    expect(detailText(detail)).toBe(text)
  })
})

describe('ApiError', () => {
  it('carries the code and the members of an object detail', () => {
    const e = new ApiError(409, { code: 'topic_name_exists', detail: '已存在', suggested_name: '灯塔2' })
    expect([e.status, e.code, e.message, e.field('suggested_name')]).toEqual([409, 'topic_name_exists', '已存在', '灯塔2'])
  })
  it('has no code for a text detail', () => {
    const e = new ApiError(404, 'project not found')
    expect([e.code, e.field('suggested_name')]).toEqual([null, undefined])
  })
})

describe('withQuery', () => {
  it.each([
    ['/api/x', undefined, '/api/x'],
    ['/api/x', { subpath: '' }, '/api/x?subpath='],
    ['/api/x', { subpath: '发布', skip: undefined }, '/api/x?subpath=%E5%8F%91%E5%B8%83'],
    ['/api/x', { relative_path: 'a b/#?.mp4' }, '/api/x?relative_path=a+b%2F%23%3F.mp4'],
  ] as const)('%s %j', (path, query, want) => {
    expect(withQuery(path, query)).toBe(want)
  })
})
