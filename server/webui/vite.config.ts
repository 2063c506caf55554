import type { Plugin } from 'vite'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { gzipSync } from 'node:zlib'

// The shell's first load: the entry chunk and every chunk it imports
// statically. Pages are loaded lazily and do not count.
const FIRST_LOAD_LIMIT = 250 * 1024

function firstLoadBudget(): Plugin {
  return {
    name: 'kestova-first-load-budget',
    apply: 'build',
    generateBundle(_options, bundle) {
      const chunks = new Map<string, { code: string; imports: string[]; isEntry: boolean }>()
      for (const [name, item] of Object.entries(bundle)) {
        if (item.type === 'chunk') chunks.set(name, { code: item.code, imports: item.imports, isEntry: item.isEntry })
      }
      const seen = new Set<string>()
      const visit = (name: string) => {
        if (seen.has(name)) return
        seen.add(name)
        for (const i of chunks.get(name)?.imports ?? []) visit(i)
      }
      for (const [name, c] of chunks) if (c.isEntry) visit(name)
      let total = 0
      for (const name of seen) total += gzipSync(chunks.get(name)!.code).length
      const kb = (total / 1024).toFixed(1)
      console.log(`admin pages: first load ${kb} KB of compressed script in ${seen.size} chunks (limit 250 KB)`)
      if (total > FIRST_LOAD_LIMIT) this.error(`first load of ${kb} KB exceeds 250 KB`)
    },
  }
}

export default defineConfig({
  base: './',
  plugins: [vue(), firstLoadBudget()],
  build: {
    outDir: process.env.KESTOVA_WEBUI_OUT ?? 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 1024,
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // The limits only stop a test that hangs: Vitest's 5 s was met by a test
    // on fake timers that waited for nothing but a loaded machine (CTest runs
    // twice as many tests as there are cores).
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
})
