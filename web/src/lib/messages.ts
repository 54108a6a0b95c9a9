// Message boxes and toasts, loaded on first use: the first screen shows neither.
import { ElMessage, ElMessageBox } from 'element-plus'
// Called from code, not templates, so the component resolver does not bring their styles.
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/message-box/style/css'

export { ElMessage, ElMessageBox }
