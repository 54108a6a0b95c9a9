import { describe, expect, it } from 'vitest'
import type { ReleaseLink } from '@/api'
import { createdMessage, groupByPlatform, linkHref } from './releases'

describe('linkHref', () => {
  const cases: Array<[string, string | null]> = [
    ['https://v.douyin.com/iRNBho6u/', 'https://v.douyin.com/iRNBho6u/'],
    ['HTTP://B23.TV/AbC', 'http://b23.tv/AbC'],
    [' https://www.bilibili.com/video/BV1x ', 'https://www.bilibili.com/video/BV1x'],
    ['javascript:alert(1)', null],
    ['JavaScript://%0Aalert(1)', null],
    ['data:text/html,<script>alert(1)</script>', null],
    ['//evil.example/x', null],
    ['v.douyin.com/abc', null],
    ['发在视频号了，晚点补链接', null],
    ['https://', null],
  ]
  for (const [stored, href] of cases)
    it(`${stored} → ${String(href)}`, () => {
      expect(linkHref(stored)).toBe(href)
    })
})

describe('groupByPlatform', () => {
  const link = (id: number, platform: string, created_at: number): ReleaseLink => ({
    id,
    project_id: 1,
    platform,
    url: `https://example.com/${id}`,
    title: null,
    note: null,
    created_at,
  })

  it('puts platforms in table order and links newest first', () => {
    const groups = groupByPlatform([
      link(1, 'other', 10),
      link(2, 'douyin', 20),
      link(3, 'weibo', 30),
      link(4, 'douyin', 40),
      link(5, 'mastodon', 50),
      link(6, 'douyin', 40),
    ])
    expect(groups.map((g) => [g.name, g.links.map((l) => l.id)])).toEqual([
      ['抖音', [6, 4, 2]],
      ['微博', [3]],
      ['其他', [1]],
      ['mastodon', [5]],
    ])
  })
})

describe('createdMessage', () => {
  it('says what was added and what was already there', () => {
    expect(createdMessage(2, 0)).toBe('已添加 2 条发布链接')
    expect(createdMessage(1, 1)).toBe('已添加 1 条，跳过 1 条重复')
    expect(createdMessage(0, 2)).toBe('这些链接都已记录过（2 条重复）')
  })
})
