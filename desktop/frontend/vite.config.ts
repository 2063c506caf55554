import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The pages are served from the program's own scheme: every path is
// relative. The bound-call wrappers of API and the HTTP client get scripts
// of their own beside one script per view.
export default defineConfig({
  base: './',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 1024,
    // The program serves the files itself: a view's script is fetched once,
    // when its route is visited, never preloaded beside its import.
    modulePreload: false,
    rollupOptions: {
      output: {
        manualChunks(id: string) {
          if (id.includes('/node_modules/axios/')) return 'http'
          if (id.endsWith('/src/bindings/api.ts')) return 'api'
          return undefined
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
  },
})
