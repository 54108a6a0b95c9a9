// The release links of a topic as the page shows them.

import type { ReleaseLink } from '@/api'

// The platform keys the workbench detects, in its order, with the names creators use.
export const PLATFORMS: ReadonlyArray<readonly [string, string]> = [
  ['douyin', '抖音'],
  ['tiktok', 'TikTok'],
  ['kuaishou', '快手'],
  ['youtube', 'YouTube'],
  ['bilibili', 'B站'],
  ['xiaohongshu', '小红书'],
  ['video_account', '视频号'],
  ['weixin', '微信'],
  ['xigua', '西瓜视频'],
  ['toutiao', '今日头条'],
  ['weibo', '微博'],
  ['instagram', 'Instagram'],
  ['twitter', 'X（Twitter）'],
  ['facebook', 'Facebook'],
  ['vimeo', 'Vimeo'],
  ['other', '其他'],
]

const NAMES = new Map(PLATFORMS)

export function platformName(key: string): string {
  return NAMES.get(key) ?? key
}

// The address to open for a stored value: only an http or https address is one. A pasted note
// without an address is stored whole, and anything else (javascript:, data:, a bare host) must
// never become a link on the page.
export function linkHref(stored: string): string | null {
  const value = stored.trim()
  if (!/^https?:\/\//i.test(value)) return null
  try {
    const url = new URL(value)
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null
  } catch {
    return null
  }
}

export interface PlatformGroup {
  platform: string
  name: string
  links: ReleaseLink[]
}

// Links by platform: platforms in the order of the table (unknown keys after them by name),
// links within a platform newest first.
export function groupByPlatform(links: ReleaseLink[]): PlatformGroup[] {
  const groups = new Map<string, ReleaseLink[]>()
  for (const link of links) groups.set(link.platform, [...(groups.get(link.platform) ?? []), link])
  const order = (key: string) => {
    const i = PLATFORMS.findIndex(([k]) => k === key)
    return i < 0 ? PLATFORMS.length : i
  }
  return [...groups.entries()]
    .sort(([a], [b]) => order(a) - order(b) || a.localeCompare(b))
    .map(([platform, list]) => ({
      platform,
      name: platformName(platform),
      links: [...list].sort((a, b) => b.created_at - a.created_at || b.id - a.id),
    }))
}

// What a creation did, in one line.
export function createdMessage(created: number, skipped: number): string {
  if (created === 0 && skipped > 0) return `这些链接都已记录过（${skipped} 条重复）`
  return skipped > 0 ? `已添加 ${created} 条，跳过 ${skipped} 条重复` : `已添加 ${created} 条发布链接`
}
