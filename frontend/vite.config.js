import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

const root = path.dirname(fileURLToPath(import.meta.url))

// The agent serves index.html at the root and every other file below css/,
// js/ or img/ (one path segment under each), so the output keeps that
// layout: content-stamped names of eight hexadecimal digits, the libraries
// in one chunk-vendors script and style sheet, the console in app.
// The build tree passes --outDir; a plain `npm run build` writes dist/.
export default defineConfig({
  base: '/',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        hashCharacters: 'hex',
        // Source maps name sources relative to this folder, wherever the output goes.
        sourcemapPathTransform: (relative, mapPath) =>
          'velkbkup-console/' + path.relative(root, path.resolve(path.dirname(mapPath), relative)).split(path.sep).join('/'),
        entryFileNames: 'js/app.[hash:8].js',
        chunkFileNames: 'js/[name].[hash:8].js',
        assetFileNames: (info) => {
          const name = info.names?.[0] ?? info.name ?? ''
          // The entry's own style sheet is named after the app script.
          if (name === 'index.css') return 'css/app.[hash:8][extname]'
          if (name.endsWith('.css')) return 'css/[name].[hash:8][extname]'
          return 'img/[name].[hash:8][extname]'
        },
        manualChunks: (id) => (id.includes('/node_modules/') ? 'chunk-vendors' : undefined),
      },
    },
  },
})
