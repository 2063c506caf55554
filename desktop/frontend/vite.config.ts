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
    // A view's scripts come through its imports; preloading them as well
    // makes the web view fetch each one twice. Its style sheets are
    // preloaded, which is how they load at all.
    modulePreload: { polyfill: false, resolveDependencies: (_file: string, deps: string[]) => deps.filter((d) => d.endsWith('.css')) },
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
    // The limits only stop a test that hangs: Vitest's 5 s was met by a test
    // on fake timers that waited for nothing but a loaded machine (CTest runs
    // twice as many tests as there are cores).
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
})
