// The live reply: a streaming reply's text drawn as it comes in, with its
// formulas typeset, at a cost that does not grow with the text so far.
//
// While a reply streams, its paragraph shows the whole text so far as text, with
// its formulas typeset. Redrawing and typesetting all of it at every piece made
// each piece cost more than the one before, so the paragraph is kept in
// segments: text that can no longer change how it is typeset stays as it is,
// and only the tail after it is rewritten. A segment ends after a complete
// formula, or at a line break with no opening delimiter since the last formula.
// The typesetter's TeX input reads a text from left to right and starts afresh
// after every formula it finds, so typesetting the segments one by one gives
// what typesetting the whole text gives. When new text changes how earlier text
// pairs up (a lone dollar sign that finds its partner), the paragraph is built
// again. Text arriving between two display frames is shown once, in the next.

// Text that could open a formula, so a line break after it is no place to cut.
var OPENING_DELIMITER = /\$|\\[([]|\\begin|\\(?:eq)?ref/;

// A segment with formulas is typeset in a hidden paragraph of the same width
// beside the live one, then moved into it: the typesetter measures the text
// around each formula, and measuring inside the live paragraph would lay out
// the whole reply so far again at every update. Segments keep their order.
// Segments go into small groups: inserting an element can restyle all its
// siblings, and a group keeps those few.
var SEGMENTS_PER_GROUP = 16;

// Every typesetting pass also walks the typesetter's records of all formulas
// on the page, the stored conversation's included, so a pass per segment cost
// more the more was shown. Segments are typeset together, at most one pass per
// TYPESET_BATCH_MS; what ends up shown is the same.
var TYPESET_BATCH_MS = 100;

// However the text is cut into segments, the paragraph stays one run of lines,
// and the browser lays out and paints such a run whole when any of it changes:
// each update cost more the longer the reply grew. So the running text sits in
// a block of its own, and once it holds enough, the block is split where a
// laid-out line starts: the lines above stay where they are and are left alone
// from then on, and only the last line or two move into a new block, where the
// text goes on. A block boundary is invisible only where a line starts anyway,
// so the split is checked: if the characters on either side of it moved, it is
// undone and the reply keeps one run. A change of width rewraps the lines, so
// the blocks are joined again then.
var FREEZE_AFTER_CHARS = 600;

// The live reply shown in `replyBlock`, which keeps what it showed before
// (a loading note) until the first frame is drawn. `afterDraw` runs after
// every frame's drawing, before the frame's own measuring.
function LiveReply(replyBlock, afterDraw) {
    this.replyBlock = replyBlock;
    this.afterDraw = afterDraw;
    // The text to show, and the display frame due to show it (0 for none).
    this.text = '';
    this.frame = 0;
    // The paragraph and its tail, the rewritten part; null before the first frame.
    this.paragraph = null;
    this.tail = null;
    this.tailText = null;
    // The length of the text in fixed segments, and the formulas they hold.
    this.shown = 0;
    this.formulas = [];
    // Segments typeset out of view before they move in, in order, and those
    // of them that hold formulas.
    this.staging = null;
    this.staged = [];
    this.awaiting = new Set();
    this.untypeset = [];
    this.batchTimer = 0;
    this.lastTypesetAt = -Infinity;
    // The group taking new segments.
    this.group = null;
    // Bumped whenever segments on the way are no longer wanted.
    this.generation = 0;
    this.width = 0;
    // The formulas found so far that can no longer change, and where the
    // search goes on.
    this.scanFrom = 0;
    this.settled = [];
    // The blocks of lines kept apart, and what the running block holds.
    this.frozen = [];
    this.flowChars = 0;
    this.frozenWidth = 0;
    this.noFreeze = false;
}

// Shows `text`, the whole reply so far, in the next display frame.
LiveReply.prototype.show = function (text) {
    this.text = text;
    if (this.frame) {
        return;
    }
    var live = this;
    this.frame = requestAnimationFrame(function () {
        live.frame = 0;
        live.draw();
        live.afterDraw();
        // The layout is fresh after the caller's scroll, so this costs nothing more.
        live.width = live.paragraph.clientWidth;
        live.keepLinesApart();
    });
};

// Shows at once what a pending frame would have shown.
LiveReply.prototype.flush = function () {
    if (this.frame) {
        cancelAnimationFrame(this.frame);
        this.frame = 0;
        this.draw();
    }
};

LiveReply.prototype.cancelFrame = function () {
    if (this.frame) {
        cancelAnimationFrame(this.frame);
        this.frame = 0;
    }
};

// Segments on the way are no longer moved in: the reply is shown otherwise now.
LiveReply.prototype.stopTypesetting = function () {
    this.generation += 1;
    this.cancelTypeset();
};

// The font of the paragraph on the page, as the typesetter measures it; null
// when nothing was drawn or the paragraph is no longer shown.
LiveReply.prototype.font = function () {
    return this.paragraph && this.paragraph.isConnected ? fontKey(this.paragraph) : null;
};

// Puts the paragraph in place of what the reply block showed, at the first frame.
LiveReply.prototype.build = function () {
    if (this.paragraph) {
        return;
    }
    this.paragraph = document.createElement('p');
    this.tail = document.createElement('span');
    this.paragraph.appendChild(createFlowBlock()).appendChild(this.tail);
    clearTypeset(this.replyBlock);
    this.replyBlock.replaceChildren(this.paragraph);
};

LiveReply.prototype.draw = function () {
    this.build();
    var text = this.text;
    var found = this.currentFormulas(text);
    if (!this.keepsFixedSegments(found)) {
        this.reset();
    }
    var formulas = found || [];
    var end = formulas.length ? formulas[formulas.length - 1][1] : 0;
    var cut = Math.max(end, this.shown);
    var lineBreak = text.lastIndexOf('\n');
    // Before the typesetter has loaded, nothing is known about formulas: cut only
    // where the whole text so far could hold none.
    var from = found ? cut : 0;
    if (lineBreak + 1 > cut && !OPENING_DELIMITER.test(text.slice(from, lineBreak + 1))) {
        cut = lineBreak + 1;
    }
    if (cut > this.shown) {
        var segment = document.createElement('span');
        segment.textContent = text.slice(this.shown, cut);
        var hasFormula = formulas.length > this.formulas.length;
        this.formulas = formulas.slice();
        this.shown = cut;
        this.placeSegment(segment, hasFormula);
    }
    var tailText = text.slice(this.shown);
    var node = this.tail.firstChild;
    if (this.tail.firstElementChild || !node || node.nextSibling) {
        // The typesetter's own first pass may have typeset the tail.
        clearTypeset(this.tail);
        this.tail.textContent = tailText;
    } else if (tailText !== this.tailText) {
        // Keeping the text node lets the layout reuse the lines before the change.
        if (this.tailText !== null && tailText.slice(0, this.tailText.length) === this.tailText) {
            node.appendData(tailText.slice(this.tailText.length));
        } else {
            node.data = tailText;
        }
    }
    this.tailText = tailText;
};

// Whether the formulas found in the text now are, up to the end of the fixed
// segments, the ones those segments were typeset with.
LiveReply.prototype.keepsFixedSegments = function (found) {
    if (!found) {
        return this.formulas.length === 0;
    }
    if (found.length < this.formulas.length) {
        return false;
    }
    for (var i = 0; i < this.formulas.length; i++) {
        if (found[i][0] !== this.formulas[i][0] || found[i][1] !== this.formulas[i][1]) {
            return false;
        }
    }
    var next = found[this.formulas.length];
    return !next || next[0] >= this.shown;
};

// The formulas of the whole text so far. Formulas with no opening delimiter
// left unmatched before them can no longer change, so the search goes on from
// the end of the last of them instead of reading the whole text every frame.
LiveReply.prototype.currentFormulas = function (text) {
    var rest = findFormulas(text.slice(this.scanFrom));
    if (!rest) {
        return null;
    }
    var from = this.scanFrom;
    var found = this.settled.concat(rest.map(function (formula) {
        return [formula[0] + from, formula[1] + from];
    }));
    var count = this.settled.length;
    var position = from;
    while (count < found.length && !OPENING_DELIMITER.test(text.slice(position, found[count][0]))) {
        position = found[count][1];
        count++;
    }
    this.settled = found.slice(0, count);
    this.scanFrom = position;
    return found;
};

// Starts the paragraph afresh: the fixed segments no longer hold.
LiveReply.prototype.reset = function () {
    this.generation += 1;
    this.cancelTypeset();
    if (this.staging) {
        clearTypeset(this.staging);
        this.staging.remove();
        this.staging = null;
    }
    this.staged = [];
    this.awaiting.clear();
    this.group = null;
    clearTypeset(this.paragraph);
    clearTypeset(this.tail);
    this.tail.textContent = '';
    this.paragraph.replaceChildren(createFlowBlock());
    this.paragraph.firstChild.appendChild(this.tail);
    this.tailText = null;
    this.shown = 0;
    this.formulas = [];
    this.frozen = [];
    this.flowChars = 0;
};

// --- segments ---------------------------------------------------------------------

LiveReply.prototype.appendSegment = function (segment) {
    if (!this.group || this.group.childNodes.length >= SEGMENTS_PER_GROUP) {
        this.group = document.createElement('span');
        this.tail.parentNode.insertBefore(this.group, this.tail);
    }
    this.group.appendChild(segment);
    this.flowChars += segment.textContent.length;
};

LiveReply.prototype.placeSegment = function (segment, hasFormula) {
    if (!hasFormula && this.staged.length === 0) {
        this.appendSegment(segment);
        return;
    }
    if (!this.staging) {
        this.staging = document.createElement('p');
        this.staging.setAttribute('aria-hidden', 'true');
        this.staging.style.cssText = 'position:absolute; visibility:hidden; left:-100000px; top:0; margin:0;' +
            (this.width ? ' width:' + this.width + 'px' : '');
        this.paragraph.parentNode.appendChild(this.staging);
    }
    this.staging.appendChild(segment);
    this.staged.push(segment);
    if (!hasFormula) {
        return;
    }
    this.awaiting.add(segment);
    this.untypeset.push(segment);
    this.scheduleTypeset();
};

LiveReply.prototype.scheduleTypeset = function () {
    if (this.batchTimer) {
        return;
    }
    var wait = this.lastTypesetAt + TYPESET_BATCH_MS - performance.now();
    if (wait <= 0) {
        this.typesetSegments();
        return;
    }
    var live = this;
    var generation = this.generation;
    this.batchTimer = setTimeout(function () {
        live.batchTimer = 0;
        if (generation === live.generation) {
            live.typesetSegments();
        }
    }, wait);
};

LiveReply.prototype.typesetSegments = function () {
    var segments = this.untypeset;
    if (segments.length === 0) {
        return;
    }
    this.untypeset = [];
    this.lastTypesetAt = performance.now();
    var live = this;
    var last = segments[segments.length - 1];
    var generation = this.generation;
    var typeset = typesetMath(segments);
    var moveIn = function () {
        if (generation !== live.generation) {
            return;
        }
        // Everything staged up to the batch's last segment is typeset: earlier
        // steps ran first. Text after it that holds no formula goes in too, up
        // to the next segment with formulas: no later batch would take it.
        var reached = false;
        while (live.staged.length && !(reached && live.awaiting.has(live.staged[0]))) {
            var next = live.staged.shift();
            live.awaiting.delete(next);
            live.appendSegment(next);
            reached = reached || next === last;
        }
        if (live.staged.length === 0 && live.staging) {
            live.staging.remove();
            live.staging = null;
        }
    };
    if (typeset) {
        typeset.then(moveIn, moveIn);
    } else {
        moveIn();
    }
};

LiveReply.prototype.cancelTypeset = function () {
    if (this.batchTimer) {
        clearTimeout(this.batchTimer);
        this.batchTimer = 0;
    }
    this.untypeset = [];
};

// --- complete lines kept apart ------------------------------------------------------

LiveReply.prototype.keepLinesApart = function () {
    if (this.frozen.length && this.width !== this.frozenWidth) {
        this.thawLines();
    }
    if (!this.noFreeze && this.flowChars >= FREEZE_AFTER_CHARS) {
        this.freezeLines();
    }
};

// The text positions (text node and offset) and formulas of the running
// block, in order, up to the tail.
LiveReply.prototype.flowUnits = function () {
    var tail = this.tail;
    var units = [];
    function walk(node) {
        for (; node && node !== tail; node = node.nextSibling) {
            if (node.nodeType === Node.TEXT_NODE) {
                for (var i = 0; i < node.data.length; i++) {
                    units.push({ node: node, offset: i });
                }
            } else if (node.nodeType === Node.ELEMENT_NODE) {
                if (isTypesetFormula(node)) {
                    units.push({ node: node, offset: -1 });
                } else {
                    walk(node.firstChild);
                }
            }
        }
    }
    walk(tail.parentNode.firstChild);
    return units;
};

LiveReply.prototype.freezeLines = function () {
    var units = this.flowUnits();
    var last = units.length - 1;
    var lastBox = null;
    while (last >= 0 && !(lastBox = unitBox(units[last]))) {
        last--;
    }
    if (!lastBox) {
        return;
    }
    // The first unit on the line of the last fixed one: every unit of an
    // earlier line ends above where that line's boxes begin.
    var boxes = [];
    function boxAt(index) {
        // A unit without a box is judged by the next one that has one.
        for (var i = index; i <= last; i++) {
            if (boxes[i] === undefined) {
                boxes[i] = unitBox(units[i]);
            }
            if (boxes[i]) {
                return { index: i, box: boxes[i] };
            }
        }
        return { index: last, box: lastBox };
    }
    var low = 0;
    var high = last;
    while (low < high) {
        var middle = (low + high) >> 1;
        if (boxAt(middle).box.bottom <= lastBox.top) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    var first = boxAt(low);
    var before = null;
    for (var k = first.index - 1; k >= 0 && !before; k--) {
        before = unitBox(units[k]);
    }
    if (!before) {
        return;
    }
    var cut = units[first.index];
    var block = this.tail.parentNode;
    var range = document.createRange();
    if (cut.offset < 0) {
        range.setStartBefore(cut.node);
    } else {
        range.setStart(cut.node, cut.offset);
    }
    range.setEndAfter(this.tail);
    var next = createFlowBlock();
    next.appendChild(range.extractContents());
    block.after(next);
    // The group taking new segments may have been split; a new one starts.
    this.group = null;
    // The tail came over whole; a cut text node's rest is the first text in the new block.
    var after = unitBox(cut.offset < 0 ? cut : firstTextUnit(next));
    var lastBefore = lastBoxIn(block);
    if (!after || !sameBox(after, first.box) || !lastBefore || !sameBox(lastBefore, before)) {
        while (next.firstChild) {
            block.appendChild(next.firstChild);
        }
        next.remove();
        this.noFreeze = true;
        return;
    }
    // Its own stacking context, so its painting is kept and reused as a whole.
    block.style.isolation = 'isolate';
    this.frozen.push(block);
    this.flowChars = 0;
    this.frozenWidth = this.width;
};

// Joins the blocks into one run again.
LiveReply.prototype.thawLines = function () {
    var first = this.paragraph.firstChild;
    while (first.nextSibling) {
        var block = first.nextSibling;
        while (block.firstChild) {
            first.appendChild(block.firstChild);
        }
        block.remove();
    }
    first.style.isolation = '';
    this.frozen = [];
    this.group = null;
    this.flowChars = this.shown;
};

function createFlowBlock() {
    var block = document.createElement('span');
    block.style.display = 'block';
    return block;
}

var unitRange = document.createRange();

// The box of one unit, or null where it takes no room (collapsed white space).
function unitBox(unit) {
    var box;
    if (unit.offset < 0) {
        box = unit.node.getBoundingClientRect();
    } else {
        unitRange.setStart(unit.node, unit.offset);
        unitRange.setEnd(unit.node, unit.offset + 1);
        box = unitRange.getBoundingClientRect();
    }
    return box.width === 0 && box.height === 0 ? null : box;
}

function sameBox(a, b) {
    return Math.abs(a.left - b.left) < 0.5 && Math.abs(a.top - b.top) < 0.5 && Math.abs(a.right - b.right) < 0.5;
}

function firstTextUnit(root) {
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
        if (node.data.length) {
            return { node: node, offset: 0 };
        }
    }
    return { node: root, offset: -1 };
}

// The box of the last unit that takes room inside the block.
function lastBoxIn(block) {
    var node = block.lastChild;
    while (node) {
        if (node.nodeType === Node.TEXT_NODE) {
            for (var i = node.data.length - 1; i >= 0; i--) {
                var box = unitBox({ node: node, offset: i });
                if (box) {
                    return box;
                }
            }
        } else if (isTypesetFormula(node)) {
            return node.getBoundingClientRect();
        } else if (node.lastChild) {
            node = node.lastChild;
            continue;
        }
        while (node && node !== block && !node.previousSibling) {
            node = node.parentNode;
        }
        node = node && node !== block ? node.previousSibling : null;
    }
    return null;
}
