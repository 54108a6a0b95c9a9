// The lighthouse topic the pipeline's own integration tests produce: a title with its Meta, five
// lines of dialogue, two cover prompts and two scene prompts.
export const LIGHTHOUSE_SCRIPT = `# 灯塔守望者

## Meta
- 时长: 1分钟
- 推荐发布标题: 一座灯塔和它的守望者

## 对话脚本
【男】今天我们聊一座海边的灯塔。
【女】它亮了一百年吗？
【男】整整一百零三年，从来没有熄灭过。
【女】那守塔的人一定很孤独。
【男】他说海浪就是他的朋友，每天清晨都会来问好。

## 图片提示词
### 横屏封面图
海边灯塔，夜色，标题「灯塔守望者」
### 竖屏封面图
灯塔特写，竖版，标题「灯塔守望者」
### 场景图
1. 夜晚的灯塔
2. 守望者点亮灯火
`
