#!/usr/bin/python3
"""Writes tiny random-weight models for the tests of the real inference server and transcriber.

  make_test_models.py llama OUT.gguf [--seed N] [--layers N] [--reply TEXT] [--endless]
  make_test_models.py whisper OUT.bin [--seed N]

llama: a GGUF file (version 3) of the llama architecture with a byte-level BPE vocabulary (the 256
bytes, two merges, and the ChatML control tokens) and a ChatML chat template, so the server
formats the system and user messages the engine sends. Its blocks hold faint random weights; its
output layer answers every prompt with the given reply, one character per token, then ends the
turn (or, endless, repeats it until the request's token limit).

whisper: a whisper.cpp model in its ggml layout (English vocabulary size, 80 mel bands, one
encoder and one decoder layer of width 64) whose text tokens are short made-up words.

The reply is printable ASCII without a repeated character (each character is its own token and
leads to the next); a wrong argument is refused with a message and exit status 2. The same
arguments always give the same bytes. Needs Debian's python3-numpy.
"""
import argparse
import struct
import sys

import numpy as np

GGUF_UINT32, GGUF_INT32, GGUF_FLOAT32, GGUF_BOOL, GGUF_STRING, GGUF_ARRAY = 4, 5, 6, 7, 8, 9
GGML_F32, GGML_F16 = 0, 1
ALIGNMENT = 32

CHATML = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)


def byte_symbols():
    """The byte-level BPE alphabet: one printable character for each byte."""
    kept = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    symbols = {b: chr(b) for b in kept}
    extra = 0
    for b in range(256):
        if b not in symbols:
            symbols[b] = chr(256 + extra)
            extra += 1
    return [symbols[b] for b in range(256)]


def gguf_string(text):
    data = text.encode("utf-8")
    return struct.pack("<Q", len(data)) + data


def gguf_value(kind, value):
    if kind == GGUF_UINT32:
        return struct.pack("<I", value)
    if kind == GGUF_INT32:
        return struct.pack("<i", value)
    if kind == GGUF_FLOAT32:
        return struct.pack("<f", value)
    if kind == GGUF_BOOL:
        return struct.pack("<?", value)
    if kind == GGUF_STRING:
        return gguf_string(value)
    raise ValueError(kind)


def write_gguf(path, metadata, tensors):
    """metadata: (key, kind, value) with kind GGUF_ARRAY taking (element kind, list);
    tensors: (name, numpy array of float32 or float16), shape in numpy (row-major) order."""
    out = bytearray(b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(metadata)))
    for key, kind, value in metadata:
        out += gguf_string(key) + struct.pack("<I", kind)
        if kind == GGUF_ARRAY:
            element, items = value
            out += struct.pack("<IQ", element, len(items))
            for item in items:
                out += gguf_value(element, item)
        else:
            out += gguf_value(kind, value)
    offset = 0
    blobs = []
    for name, array in tensors:
        dims = list(reversed(array.shape))
        kind = GGML_F16 if array.dtype == np.float16 else GGML_F32
        out += gguf_string(name) + struct.pack("<I", len(dims))
        out += struct.pack(f"<{len(dims)}Q", *dims) + struct.pack("<IQ", kind, offset)
        blob = array.astype("<f2" if kind == GGML_F16 else "<f4").tobytes()
        blob += b"\0" * (-len(blob) % ALIGNMENT)
        blobs.append(blob)
        offset += len(blob)
    out += b"\0" * (-len(out) % ALIGNMENT)
    with open(path, "wb") as f:
        f.write(out)
        for blob in blobs:
            f.write(blob)


def llama_model(path, seed, layers, reply, endless):
    rng = np.random.default_rng(seed)
    symbols = byte_symbols()
    merges = [f"{symbols[0x20]} t", "h e"]
    special = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
    tokens = symbols + ["".join(m.split(" ")) for m in merges] + special
    types = [1] * (len(tokens) - len(special)) + [3] * len(special)
    n_vocab = len(tokens)
    eos = tokens.index("<|im_end|>")
    n_embd, n_ff, n_head = 320, 128, 4
    if n_embd < n_vocab:  # each token's embedding is an axis of its own (see below)
        raise RuntimeError(f"the vocabulary ({n_vocab}) outgrew the embedding ({n_embd})")

    metadata = [
        ("general.architecture", GGUF_STRING, "llama"),
        ("general.name", GGUF_STRING, "tavrix test model"),
        ("general.alignment", GGUF_UINT32, ALIGNMENT),
        ("llama.context_length", GGUF_UINT32, 8192),
        ("llama.embedding_length", GGUF_UINT32, n_embd),
        ("llama.block_count", GGUF_UINT32, layers),
        ("llama.feed_forward_length", GGUF_UINT32, n_ff),
        ("llama.attention.head_count", GGUF_UINT32, n_head),
        ("llama.attention.head_count_kv", GGUF_UINT32, n_head),
        ("llama.rope.dimension_count", GGUF_UINT32, n_embd // n_head),
        ("llama.attention.layer_norm_rms_epsilon", GGUF_FLOAT32, 1e-5),
        ("llama.vocab_size", GGUF_UINT32, n_vocab),
        ("tokenizer.ggml.model", GGUF_STRING, "gpt2"),
        ("tokenizer.ggml.pre", GGUF_STRING, "default"),
        ("tokenizer.ggml.tokens", GGUF_ARRAY, (GGUF_STRING, tokens)),
        ("tokenizer.ggml.token_type", GGUF_ARRAY, (GGUF_INT32, types)),
        ("tokenizer.ggml.merges", GGUF_ARRAY, (GGUF_STRING, merges)),
        ("tokenizer.ggml.bos_token_id", GGUF_UINT32, tokens.index("<|endoftext|>")),
        ("tokenizer.ggml.eos_token_id", GGUF_UINT32, eos),
        ("tokenizer.ggml.padding_token_id", GGUF_UINT32, tokens.index("<|endoftext|>")),
        ("tokenizer.ggml.add_bos_token", GGUF_BOOL, False),
        ("tokenizer.chat_template", GGUF_STRING, CHATML),
    ]

    # Each token's embedding is its own axis, and the blocks add only faint random noise to it:
    # the output layer then sees the last token alone and maps it to the next one. The prompt's
    # last token (the line feed after "assistant") leads to the reply's first character, each
    # character to the following one, and the last character to the end of the turn, or back to
    # the first when the reply is endless.
    def token_of(char):
        return tokens.index(symbols[ord(char)])

    reply_tokens = [token_of(c) for c in reply]
    following = {token_of("\n"): reply_tokens[0]}
    for here, after in zip(reply_tokens, reply_tokens[1:]):
        following[here] = after
    following[reply_tokens[-1]] = reply_tokens[0] if endless else eos
    output = np.zeros((n_vocab, n_embd), dtype=np.float32)
    for here, after in following.items():
        output[after, here] = 4.0

    def noise(*shape):
        return (rng.standard_normal(shape) * 0.002).astype(np.float16)

    def ones(n):
        return np.ones(n, dtype=np.float32)

    tensors = [
        ("token_embd.weight", np.eye(n_vocab, n_embd, dtype=np.float16)),
        ("output_norm.weight", ones(n_embd)),
        ("output.weight", output.astype(np.float16)),
    ]
    for i in range(layers):
        tensors += [
            (f"blk.{i}.attn_norm.weight", ones(n_embd)),
            (f"blk.{i}.attn_q.weight", noise(n_embd, n_embd)),
            (f"blk.{i}.attn_k.weight", noise(n_embd, n_embd)),
            (f"blk.{i}.attn_v.weight", noise(n_embd, n_embd)),
            (f"blk.{i}.attn_output.weight", noise(n_embd, n_embd)),
            (f"blk.{i}.ffn_norm.weight", ones(n_embd)),
            (f"blk.{i}.ffn_gate.weight", noise(n_ff, n_embd)),
            (f"blk.{i}.ffn_up.weight", noise(n_ff, n_embd)),
            (f"blk.{i}.ffn_down.weight", noise(n_embd, n_ff)),
        ]
    write_gguf(path, metadata, tensors)


def whisper_words(count, rng):
    """Short made-up words (" ka", " tomi", ...), each a text token of the vocabulary."""
    onsets = list("bdfgklmnprstvz")
    vowels = list("aeiou")
    words = []
    for _ in range(count):
        n = int(rng.integers(1, 3))
        words.append(" " + "".join(rng.choice(onsets) + rng.choice(vowels) for _ in range(n)))
    return words


def whisper_model(path, seed):
    rng = np.random.default_rng(seed)
    n_vocab, n_audio_ctx, n_text_ctx, n_mels = 51864, 1500, 64, 80
    state, heads, layers = 64, 2, 1
    n_text_tokens = 50256  # the ids below the end-of-text token

    def weights(*shape):
        return (rng.standard_normal(shape) * 0.1).astype(np.float16)

    def f32(*shape, scale=0.1):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    def ones(n):
        return np.ones(n, dtype=np.float32)

    out = bytearray(struct.pack("<i", 0x67676D6C))
    out += struct.pack("<11i", n_vocab, n_audio_ctx, state, heads, layers, n_text_ctx, state,
                       heads, layers, n_mels, 1)
    n_fft = 201
    out += struct.pack("<ii", n_mels, n_fft)
    out += (np.abs(rng.standard_normal((n_mels, n_fft))) * 0.05).astype("<f4").tobytes()
    out += struct.pack("<i", n_text_tokens)
    words = whisper_words(n_text_tokens, rng)
    words[220] = " "  # the blank the decoder suppresses at the start, where the real vocabulary has it
    for word in words:
        data = word.encode("ascii")
        out += struct.pack("<I", len(data)) + data

    # The decoder's stream is led by its positions (the token embedding is small, the final norm
    # large), so each position picks its own word with a sure choice, and the transcriber keeps
    # its first decoding instead of retrying at higher temperatures. From position 12 on, every
    # position carries a common direction that only the end-of-text row shares: the text ends
    # after a few words. The other rows past the text tokens (task and timestamp tokens) are zero.
    end_position, eot = 12, n_text_tokens
    direction = rng.standard_normal(state)
    direction /= np.linalg.norm(direction)
    positions = f32(n_text_ctx, state, scale=1.0)
    positions[end_position:] += 3.0 * direction
    embedding = weights(n_vocab, state)
    embedding[n_text_tokens:] = 0
    embedding[eot] = 1.0 * direction
    tensors = [
        ("encoder.positional_embedding", f32(n_audio_ctx, state)),
        ("encoder.conv1.weight", weights(state, n_mels, 3)),
        ("encoder.conv1.bias", f32(state, 1)),
        ("encoder.conv2.weight", weights(state, state, 3)),
        ("encoder.conv2.bias", f32(state, 1)),
        ("encoder.ln_post.weight", ones(state)),
        ("encoder.ln_post.bias", f32(state)),
        ("decoder.positional_embedding", positions),
        ("decoder.token_embedding.weight", embedding),
        ("decoder.ln.weight", ones(state) * 30.0),
        ("decoder.ln.bias", np.zeros(state, dtype=np.float32)),
    ]

    def block(prefix, cross):
        parts = ["attn"] + (["cross_attn"] if cross else [])
        found = [
            (f"{prefix}.mlp_ln.weight", ones(state)),
            (f"{prefix}.mlp_ln.bias", f32(state)),
            (f"{prefix}.mlp.0.weight", weights(4 * state, state)),
            (f"{prefix}.mlp.0.bias", f32(4 * state)),
            (f"{prefix}.mlp.2.weight", weights(state, 4 * state)),
            (f"{prefix}.mlp.2.bias", f32(state)),
        ]
        for part in parts:
            found += [
                (f"{prefix}.{part}_ln.weight", ones(state)),
                (f"{prefix}.{part}_ln.bias", f32(state)),
                (f"{prefix}.{part}.query.weight", weights(state, state)),
                (f"{prefix}.{part}.query.bias", f32(state)),
                (f"{prefix}.{part}.key.weight", weights(state, state)),
                (f"{prefix}.{part}.value.weight", weights(state, state)),
                (f"{prefix}.{part}.value.bias", f32(state)),
                (f"{prefix}.{part}.out.weight", weights(state, state)),
                (f"{prefix}.{part}.out.bias", f32(state)),
            ]
        return found

    for i in range(layers):
        tensors += block(f"encoder.blocks.{i}", cross=False)
        tensors += block(f"decoder.blocks.{i}", cross=True)

    with open(path, "wb") as f:
        f.write(out)
        for name, array in tensors:
            dims = list(reversed(array.shape))
            kind = GGML_F16 if array.dtype == np.float16 else GGML_F32
            data = name.encode("ascii")
            f.write(struct.pack("<iii", len(dims), len(data), kind))
            f.write(struct.pack(f"<{len(dims)}i", *dims) + data)
            f.write(array.astype("<f2" if kind == GGML_F16 else "<f4").tobytes())


def check_reply(reply):
    """What is wrong with a reply for the llama model, or None. Its characters are single-byte
    tokens that each lead to the next, so they must be printable ASCII (no line feed: it leads to
    the first) and all different."""
    if not reply:
        return "must not be empty"
    for c in reply:
        if not " " <= c <= "~":
            return f"has {c!r}: only printable ASCII characters are allowed"
    repeated = sorted({c for c in reply if reply.count(c) > 1})
    if repeated:
        return f"repeats {''.join(repeated)!r}: every character must be different"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=["llama", "whisper"])
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--layers", type=int, default=2, help="llama: transformer blocks")
    parser.add_argument("--reply", default="Hi, Tavrox!",
                        help="llama: the reply, in characters that are all different")
    parser.add_argument("--endless", action="store_true",
                        help="llama: the reply repeats until the token limit")
    args = parser.parse_args()
    if args.seed < 0:
        parser.error("--seed must be 0 or more")
    if args.layers < 1:
        parser.error("--layers must be 1 or more")
    if reply_problem := check_reply(args.reply):
        parser.error(f"--reply {reply_problem}")
    if args.kind == "llama":
        llama_model(args.out, args.seed, args.layers, args.reply, args.endless)
    else:
        whisper_model(args.out, args.seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
