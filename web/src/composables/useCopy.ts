import { toast } from '@/ui'

// Copies a text and says so. The clipboard API needs a secure context and the page's focus; the
// older selection copy covers the rest.
export async function copyText(text: string, what = '内容') {
  try {
    await navigator.clipboard.writeText(text)
  } catch {
    const area = document.createElement('textarea')
    area.value = text
    area.setAttribute('readonly', '')
    area.style.position = 'fixed'
    area.style.opacity = '0'
    document.body.appendChild(area)
    area.select()
    const copied = document.execCommand('copy')
    area.remove()
    if (!copied) {
      toast(`无法访问剪贴板，请手动复制${what}`, 'warning')
      return
    }
  }
  toast(`已复制${what}`)
}
