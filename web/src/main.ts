import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { router } from './router'
import './styles.css'
import './frame.css'

createApp(App).use(createPinia()).use(router).mount('#app')
