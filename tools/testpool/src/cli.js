// Command line of the test pool.
import { MAX_EPOCH, parseDifficulty } from './work.js';
import { ANSWER_MODES } from './pool.js';

export const HELP = `usage: testpool [options]

A getWork/submitWork pool for tests: answers eth_submitLogin, eth_getWork and
eth_submitWork, pushes work with id 0, and checks every share with an
independent Ethash implementation (@ethereumjs/ethash).

Ports and lifetime
  --host ADDR             listen address of both ports (default 0.0.0.0)
  --port N                pool port (default 6688; 0 picks a free port)
  --stats-port N          HTTP port for GET /stats and the control requests
                          (default 6689; 0 picks a free port)
  --port-file FILE        write {"port":P,"stats_port":S} to FILE once listening
  --lifetime SECONDS      exit after this many seconds (default 0: run until stopped)
  --exit-with-parent      exit when the process that started the pool ends
  --cache-dir DIR         keep Ethash light caches in DIR across runs

Work
  --difficulty N          share difficulty, decimal 1 .. 2^256-1 (default 1000);
                          boundary = floor((2^256-1) / N)
  --epoch N               epoch of the seed hash and block numbers, 0..${MAX_EPOCH} (default 0)
  --push-interval SEC     seconds between new-work pushes (default 10; 0: never push)
  --strip-boundary        send the boundary without leading zero digits
  --no-jsonrpc            leave "jsonrpc":"2.0" out of every message
  --no-block-number       send work without the fourth item (block number)
  --recent N              work packages a share may answer before it is stale (default 8)

Answers
  --bad-account NAME      refuse the login of this account (result false)
  --answer MODE           auto: true or false by verification (default); true or
                          false: that answer to every share; none: no answer at all
                          (shares are still checked, counted and logged)
  --error-objects         negative answers carry "result":null and an "error" object
                          instead of "result":false
  --requests              after each login send a "client.get_version" request and an
                          unknown request ("client.show_message"), both with id 0

Hostile modes
  --silent                never write anything to clients
  --silent-after N        go silent on a connection after writing N messages to it
  --disconnect-after N    close a connection after writing N messages (0: at once)
  --join                  write every answer together with a work push in one write
  --split N               write every message in pieces of N bytes ...
  --split-delay MS        ... with MS milliseconds between pieces (default 50)
  --garbage               put a line that is not JSON and a blank line before every message
  --long-lines N          put a line of N bytes before every message
  --crlf                  end lines with CR LF
  --max-line N            longest line accepted from a client (default 65536)
  --max-connections N     connections served at once (default 64)

HTTP on the stats port
  GET  /stats             counters as JSON: logins, logins_rejected, logins_repeated,
                          work_sent, shares_valid, shares_invalid, shares_stale,
                          shares_duplicate, answers_true, answers_false, connections,
                          connections_open, connections_max_open, lines_bad, lines_long,
                          replies_version, replies_method_not_found, replies_other;
                          also epoch, difficulty and the current work. "logins"
                          counts every login request, "logins_rejected" the refused
                          ones, "logins_repeated" second logins on one connection.
  POST /push              push work (id 0) to every logged-in connection now. Empty
                          body: new work. A JSON body makes a one-off package whose
                          items are sent exactly as given: {"header","seed","boundary",
                          "block" (text; null leaves the fourth item out),"epoch" (seed
                          and block of that epoch),"result" (the whole result array),
                          "jsonrpc" (false leaves it out)}. Answers {"sent":N}.
  POST /send              raw bytes to every connection, logged in or not:
                          {"data":"..."} or {"chunks":["..",".."],"delay_ms":N}
                          (one write per chunk). Answers {"sent":N}.
  POST /close             close every client connection. Answers {"closed":N}.
  POST /config            change at run time: {"answer","silent" (true/false),
                          "push_interval","difficulty" (decimal text),"epoch"}; new
                          work is pushed when difficulty or epoch change. Answers
                          with the stats.
  POST /quit              exit

Every share is logged on standard output with its verdict (valid, invalid, stale,
duplicate) and the answer sent.
`;

const FLAGS = {
  '--host': ['host', 'text'],
  '--port': ['port', 'port'],
  '--stats-port': ['statsPort', 'port'],
  '--port-file': ['portFile', 'text'],
  '--lifetime': ['lifetime', 'seconds'],
  '--exit-with-parent': ['exitWithParent', 'flag'],
  '--cache-dir': ['cacheDir', 'text'],
  '--difficulty': ['difficulty', 'difficulty'],
  '--epoch': ['epoch', 'epoch'],
  '--push-interval': ['pushInterval', 'seconds'],
  '--strip-boundary': ['stripBoundary', 'flag'],
  '--no-jsonrpc': ['jsonrpc', 'off'],
  '--no-block-number': ['blockNumber', 'off'],
  '--recent': ['keep', 'count1'],
  '--bad-account': ['badAccount', 'text'],
  '--answer': ['answer', 'answer'],
  '--error-objects': ['errorObjects', 'flag'],
  '--requests': ['requests', 'flag'],
  '--silent': ['silent', 'flag'],
  '--silent-after': ['silentAfter', 'count'],
  '--disconnect-after': ['disconnectAfter', 'count'],
  '--join': ['join', 'flag'],
  '--split': ['split', 'count1'],
  '--split-delay': ['splitDelay', 'count'],
  '--garbage': ['garbage', 'flag'],
  '--long-lines': ['longLines', 'count1'],
  '--crlf': ['crlf', 'flag'],
  '--max-line': ['maxLine', 'count1'],
  '--max-connections': ['maxConnections', 'count1'],
};

export function defaults() {
  return {
    host: '0.0.0.0', port: 6688, statsPort: 6689, portFile: '', lifetime: 0,
    exitWithParent: false, cacheDir: '', difficulty: 1000n, epoch: 0, pushInterval: 10,
    stripBoundary: false, jsonrpc: true, blockNumber: true, keep: 8, badAccount: null,
    answer: 'auto', errorObjects: false, requests: false, silent: false, silentAfter: -1,
    disconnectAfter: -1, join: false, split: 0, splitDelay: 50, garbage: false,
    longLines: 0, crlf: false, maxLine: 65536, maxConnections: 64,
  };
}

const MAX_COUNT = 100000000;

function convert(kind, text) {
  const number = /^[0-9]+(\.[0-9]+)?$/.test(text) ? Number(text) : NaN;
  switch (kind) {
    case 'text': return text;
    case 'port': return Number.isInteger(number) && number <= 65535 ? number : undefined;
    case 'seconds': return number <= 86400 * 365 ? number : undefined;
    case 'count': return Number.isInteger(number) && number <= MAX_COUNT ? number : undefined;
    case 'count1': return Number.isInteger(number) && number >= 1 && number <= MAX_COUNT ? number : undefined;
    case 'epoch': return Number.isInteger(number) && number <= MAX_EPOCH ? number : undefined;
    case 'difficulty': return parseDifficulty(text) ?? undefined;
    case 'answer': return ANSWER_MODES.includes(text) ? text : undefined;
    default: return undefined;
  }
}

// Returns { opts } or { help: true } or { error }.
export function parseArgs(argv) {
  const opts = defaults();
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') return { help: true };
    const flag = FLAGS[arg];
    if (!flag) return { error: `unknown option ${arg}` };
    const [key, kind] = flag;
    if (kind === 'flag' || kind === 'off') {
      opts[key] = kind === 'flag';
      continue;
    }
    if (i + 1 >= argv.length) return { error: `${arg} needs a value` };
    const value = convert(kind, argv[++i]);
    if (value === undefined) return { error: `bad value for ${arg}: ${argv[i]}` };
    opts[key] = value;
  }
  if (opts.port !== 0 && opts.port === opts.statsPort) return { error: '--port and --stats-port must differ' };
  return { opts };
}
