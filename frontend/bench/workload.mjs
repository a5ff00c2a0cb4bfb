// The workload both streaming benchmarks use: a formula-rich reply and a
// stored conversation of PAIRS pairs with FORMULAS_PER_REPLY formulas each;
// and how both sum up their runs.
export const PAIRS = 100;
export const FORMULAS_PER_REPLY = 10;

// About ten characters per piece, a formula in every sentence.
export function replyText(length) {
    let text = '';
    for (let i = 0; text.length < length; i++) {
        text += `Term ${i} is $x_{${i}}^{2}+${i}$ here. ` + (i % 8 === 7 ? '\n\n' : '');
    }
    return text.slice(0, length);
}

export function storedConversation() {
    const list = [];
    for (let i = 0; i < PAIRS; i++) {
        list.push({ content: `Question number ${i}?`, role: 'user' });
        const sentences = Array.from({ length: FORMULAS_PER_REPLY }, (_, k) => `Step ${k} gives $a_{${i}} + b_{${k}} = ${i + k}$.`);
        list.push({ content: sentences.join(' ') + '\n\nSo it holds.', role: 'assistant' });
    }
    return list;
}

// The middle of the finite values (the mean of the two middle ones for an even count), NaN for none.
export function median(values) {
    const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
    if (!sorted.length) return NaN;
    const middle = sorted.length >> 1;
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}
