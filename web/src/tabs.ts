// The tabs of a topic and their addresses; the top-level addresses /content, /production,
// /results and /releases open the same tabs for the topic chosen last.
export const TABS = [
  { path: 'material', label: '素材' },
  { path: 'content', label: '文案' },
  { path: 'production', label: '制作' },
  { path: 'results', label: '成品' },
  { path: 'releases', label: '发布' },
  { path: 'tools', label: '工具' },
  { path: 'article', label: '图文' },
] as const

export type TabPath = (typeof TABS)[number]['path']

export const TAB_PATHS = ['content', 'production', 'results', 'releases'] as const

export function isTab(path: string): path is TabPath {
  return TABS.some((t) => t.path === path)
}
