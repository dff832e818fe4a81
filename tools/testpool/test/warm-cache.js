#!/usr/bin/env node
// Fills a light-cache folder for the given epochs, so the verification tests that follow
// load caches instead of each computing them: warm-cache.js DIR EPOCH...
import { Verifier } from '../src/verifier.js';

const [dir, ...epochs] = process.argv.slice(2);
if (!dir || epochs.length === 0 || !epochs.every((e) => /^[0-9]{1,4}$/.test(e))) {
  process.stderr.write('usage: warm-cache.js DIR EPOCH...\n');
  process.exit(2);
}
const verifier = new Verifier({ cacheDir: dir, log: (t) => process.stdout.write(t + '\n') });
for (const epoch of epochs) {
  const { seed, fullSize } = await verifier.prepare(Number(epoch));
  process.stdout.write(`epoch ${epoch}: seed ${seed}, dataset ${fullSize} bytes\n`);
}
await verifier.close();
