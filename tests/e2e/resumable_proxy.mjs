// A proxy on loopback between a tus client and the server that fails the link the way a phone's
// Wi-Fi does: it loses an answer on its way back, or goes silent for longer than the server waits
// for a body's bytes. Every connection is passed through as it is until its plan says otherwise.
import net from 'node:net';

// startProxy(serverPort, plan) starts the proxy on a free loopback port: { port, stats, close() }.
// plan.loseAnswerWith: a text; the first answer from the server holding it is dropped and both
// sides of its connection are cut, as when the link goes while the answer is on its way.
// plan.silenceAfter: a count of bytes from the client; the connection that carries the byte past
// it goes silent both ways (nothing read from the client, nothing passed to it) until the server
// has answered or closed, and at least plan.outageMs (0 by default) has passed; then what the
// server sent reaches the client and the client's connection ends, as when the link comes back.
// A silence ends within plan.maxOutageMs (default 120 s) whatever happens.
export function startProxy(serverPort, plan = {}) {
  const stats = { bytesUp: 0, answersLost: 0, silences: 0, answeredInSilence: '' };
  const sockets = new Set();
  let lost = false;
  let silenced = false;

  const server = net.createServer((client) => {
    const upstream = net.connect(serverPort, '127.0.0.1');
    sockets.add(client);
    sockets.add(upstream);
    const cut = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on('error', cut);
    upstream.on('error', cut);
    client.on('close', () => sockets.delete(client));
    upstream.on('close', () => sockets.delete(upstream));

    let silent = false;
    const held = [];
    let serverDone = false;
    let silenceStart = 0;
    let endSilence = null;

    client.on('data', (chunk) => {
      stats.bytesUp += chunk.length;
      upstream.write(chunk);
      if (plan.silenceAfter != null && !silenced && stats.bytesUp > plan.silenceAfter) {
        silenced = silent = true;
        stats.silences++;
        silenceStart = Date.now();
        client.pause();
        const giveUp = setTimeout(() => endSilence(), plan.maxOutageMs ?? 120000);
        endSilence = () => {
          clearTimeout(giveUp);
          endSilence = () => {};
          const wait = Math.max(0, silenceStart + (plan.outageMs ?? 0) - Date.now());
          setTimeout(() => {
            silent = false;
            for (const piece of held) client.write(piece);
            client.end();
            setTimeout(() => client.destroy(), 1000);
          }, wait);
        };
      }
    });
    client.on('end', () => upstream.end());

    upstream.on('data', (chunk) => {
      if (silent) {
        held.push(chunk);
        stats.answeredInSilence += chunk.toString('latin1');
        // The server has given the body up: the link may come back once the outage is over.
        if (!serverDone) {
          serverDone = true;
          setTimeout(() => endSilence(), 1000);
        }
        return;
      }
      if (plan.loseAnswerWith && !lost && chunk.toString('latin1').includes(plan.loseAnswerWith)) {
        lost = true;
        stats.answersLost++;
        cut();
        return;
      }
      client.write(chunk);
    });
    upstream.on('end', () => {
      if (silent) {
        if (!serverDone) {
          serverDone = true;
          setTimeout(() => endSilence(), 1000);
        }
        return;
      }
      client.end();
    });
  });

  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        stats,
        close() {
          for (const s of sockets) s.destroy();
          return new Promise((done) => server.close(done));
        },
      });
    });
  });
}
