import type { Plugin } from 'vite'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import fs from 'node:fs'
import path from 'node:path'
import { brotliCompressSync, constants as zlibConstants, gzipSync } from 'node:zlib'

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

// Every text asset also as name.gz and name.br beside it, when that is
// smaller: the server answers Accept-Encoding with them from the archive.
const COMPRESSIBLE = /\.(html|js|mjs|css|svg|json|map|ico|txt|xml|webmanifest)$/i

function precompress(): Plugin {
  let outDir = ''
  return {
    name: 'kestova-precompress',
    apply: 'build',
    configResolved(config) {
      outDir = path.resolve(config.root, config.build.outDir)
    },
    closeBundle() {
      const walk = (dir: string): string[] =>
        fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
          const p = path.join(dir, e.name)
          return e.isDirectory() ? walk(p) : [p]
        })
      let plain = 0
      let brotli = 0
      for (const file of walk(outDir)) {
        if (!COMPRESSIBLE.test(file)) continue
        const content = fs.readFileSync(file)
        const gz = gzipSync(content, { level: 9 })
        const br = brotliCompressSync(content, {
          params: {
            [zlibConstants.BROTLI_PARAM_QUALITY]: zlibConstants.BROTLI_MAX_QUALITY,
            [zlibConstants.BROTLI_PARAM_SIZE_HINT]: content.length,
          },
        })
        if (gz.length < content.length) fs.writeFileSync(`${file}.gz`, gz)
        if (br.length < content.length) fs.writeFileSync(`${file}.br`, br)
        plain += content.length
        brotli += Math.min(br.length, content.length)
      }
      console.log(`admin pages: ${(plain / 1024).toFixed(1)} KB of text assets, ${(brotli / 1024).toFixed(1)} KB with brotli`)
    },
  }
}

export default defineConfig({
  base: './',
  plugins: [vue(), firstLoadBudget(), precompress()],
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
