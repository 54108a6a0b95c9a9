import { fileURLToPath, URL } from 'node:url'
import vue from '@vitejs/plugin-vue'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import Components from 'unplugin-vue-components/vite'
import { defineConfig } from 'vite'

// The bundle is committed and checked against a fresh build, so everything here must give the
// same bytes on every machine: content-hashed names, no build time, no absolute paths.
export default defineConfig({
  base: '/static/dist/',
  plugins: [
    vue(),
    // Element Plus on demand: only the components and styles a page uses end up in the bundle.
    Components({ resolvers: [ElementPlusResolver()], dts: 'src/components.d.ts' }),
  ],
  resolve: {
    alias: [
      { find: '@', replacement: fileURLToPath(new URL('./src', import.meta.url)) },
      // vuedraggable's entry is a UMD build with its own polyfills that require()s Vue's
      // CommonJS build; its ES source shares Vue with everything else and is a third the size.
      { find: /^vuedraggable$/, replacement: 'vuedraggable/src/vuedraggable.js' },
    ],
  },
  build: {
    outDir: fileURLToPath(new URL('../src/workbench/static/dist', import.meta.url)),
    emptyOutDir: true,
    sourcemap: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 800,
    rolldownOptions: {
      output: {
        // Chunks shared by several pages are named after their first module, which for Element
        // Plus is a "css" style module; call them what they are.
        chunkFileNames: (chunk) => `assets/${chunk.name === 'css' ? 'shared' : '[name]'}-[hash].js`,
        assetFileNames: (asset) => `assets/${asset.names[0]?.startsWith('css') ? 'shared' : '[name]'}-[hash][extname]`,
      },
    },
  },
  server: {
    // `npm run dev` against a running workbench (make run) on its default port.
    proxy: { '/api': 'http://127.0.0.1:8765', '/media': 'http://127.0.0.1:8765' },
  },
})
