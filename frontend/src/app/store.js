// The conversation store: one IndexedDB record per conversation.
// Every operation runs in a transaction of its own over `conversations`.

var CONVERSATION_STORE = 'conversations';
var INVALID_ID_TEXT = 'Invalid conversationId type. It should be a number.';

// The highest conversationId handed out so far (or found in the store at open).
// A new id is the clock's milliseconds, but always above this one, so two adds
// within one millisecond, or after the clock was set back, never collide.
var lastConversationId = 0;

function errorName(event) {
    var error = event && event.target && event.target.error;
    return error ? error.name : 'UnknownError';
}

function storeNotOpenError() {
    return new Error('Database is not open yet');
}

// Opens conversationDB; `onOpened` runs once the connection is in `db`.
function openConversationStore(onOpened) {
    var request = indexedDB.open('conversationDB', 1);
    request.onupgradeneeded = function (event) {
        var database = event.target.result;
        var store = database.createObjectStore(CONVERSATION_STORE, { keyPath: 'id', autoIncrement: true });
        store.createIndex('conversationId', 'conversationId', { unique: true });
        store.createIndex('content', 'content', { unique: false });
        store.createIndex('modelName', 'modelName', { unique: false });
    };
    request.onsuccess = function (event) {
        db = event.target.result;
        seedLastConversationId();
        console.log('Database opened successfully');
        if (typeof onOpened === 'function') {
            onOpened();
        }
    };
    request.onerror = function (event) {
        console.error('Database error: ' + errorName(event));
    };
}

function seedLastConversationId() {
    var request = db.transaction([CONVERSATION_STORE], 'readonly')
        .objectStore(CONVERSATION_STORE).index('conversationId').openKeyCursor(null, 'prev');
    request.onsuccess = function (event) {
        var cursor = event.target.result;
        if (cursor && typeof cursor.key === 'number' && cursor.key > lastConversationId) {
            lastConversationId = cursor.key;
        }
    };
}

function nextConversationId() {
    var now = Date.now();
    lastConversationId = now > lastConversationId ? now : lastConversationId + 1;
    return lastConversationId;
}

// A write has happened only when its transaction commits: a request can
// succeed and the commit still fail (the storage quota, for one). One line
// either way: the error of a failed request bubbles to the transaction, which
// then also aborts.
function reportWrite(transaction, successText, errorPrefix, wrote) {
    var failed = false;
    function fail(event) {
        if (failed) {
            return;
        }
        failed = true;
        var error = (event && event.target && event.target.error) || transaction.error;
        console.error(errorPrefix + (error ? error.name : 'UnknownError'));
    }
    transaction.oncomplete = function () {
        if (!wrote || wrote()) {
            console.log(successText);
        }
    };
    transaction.onerror = fail;
    transaction.onabort = fail;
}

function addConversation(chatMsg, modelName) {
    if (!db) {
        console.error('Database is not open yet');
        return;
    }
    var conversationId = nextConversationId();
    var transaction = db.transaction([CONVERSATION_STORE], 'readwrite');
    // A record that cannot be stored throws here, before anything could be reported.
    transaction.objectStore(CONVERSATION_STORE).add({
        conversationId: conversationId,
        content: chatMsg,
        modelName: modelName
    });
    reportWrite(transaction, 'Conversation added successfully', 'Error adding conversation: ');
    return conversationId;
}

function readConversation(conversationId) {
    return new Promise(function (resolve, reject) {
        var id = Number(conversationId);
        if (isNaN(id)) {
            console.error(INVALID_ID_TEXT);
            reject(INVALID_ID_TEXT);
            return;
        }
        if (!db) {
            reject(storeNotOpenError());
            return;
        }
        var request = db.transaction([CONVERSATION_STORE], 'readonly')
            .objectStore(CONVERSATION_STORE).index('conversationId').get(id);
        request.onsuccess = function () {
            resolve(request.result);
        };
        request.onerror = function (event) {
            console.error('Error getting conversation: ' + errorName(event));
            reject('Error getting conversation');
        };
    });
}

function updateConversation(newMessage, conversationId) {
    var id = Number(conversationId);
    if (isNaN(id)) {
        console.error(INVALID_ID_TEXT);
        return;
    }
    if (!db) {
        throw storeNotOpenError();
    }
    // Lookup and write-back share one read-write transaction, so no other
    // write can fall between them.
    var transaction = db.transaction([CONVERSATION_STORE], 'readwrite');
    var store = transaction.objectStore(CONVERSATION_STORE);
    var wrote = false;
    var lookup = store.index('conversationId').get(id);
    lookup.onsuccess = function () {
        var record = lookup.result;
        if (!record) {
            console.log('No conversation found with conversationId: ' + id);
            return;
        }
        if (!record.content) {
            record.content = [];
        }
        newMessage.forEach(function (message) {
            record.content.push(message);
        });
        store.put(record);
        wrote = true;
    };
    lookup.onerror = function (event) {
        console.error('Error getting conversation: ' + errorName(event));
    };
    reportWrite(transaction, 'Conversation updated successfully', 'Error updating conversation: ', function () {
        return wrote;
    });
}

function deleteConversation(conversationId) {
    return new Promise(function (resolve) {
        if (!db) {
            console.error('Database is not open yet');
            resolve();
            return;
        }
        getConversationId(conversationId).then(function (id) {
            if (id === undefined) {
                console.log('Conversation not found');
                resolve();
                return;
            }
            var request = db.transaction([CONVERSATION_STORE], 'readwrite')
                .objectStore(CONVERSATION_STORE).delete(id);
            request.onsuccess = function () {
                console.log('Conversation deleted successfully');
            };
            request.onerror = function (event) {
                console.error('Error deleting conversation: ' + errorName(event));
            };
            resolve();
        }).catch(function (error) {
            console.error(error);
            resolve();
        });
    });
}

function getConversationId(conversationId) {
    return new Promise(function (resolve, reject) {
        if (!db) {
            reject(storeNotOpenError());
            return;
        }
        // A value that is no number is refused by the index itself (DataError).
        var request = db.transaction([CONVERSATION_STORE], 'readonly')
            .objectStore(CONVERSATION_STORE).index('conversationId').getKey(Number(conversationId));
        request.onsuccess = function () {
            console.log(request.result);
            resolve(request.result);
        };
        request.onerror = function (event) {
            reject('Error getting conversationId: ' + errorName(event));
        };
    });
}

// Walks the records of one model code in the order of the modelName index,
// which within one code is the order of `id`, i.e. of creation. The walk
// stops early when `onRecord` returns false. The first `firstCount` records
// come in one read: each step of a cursor is a round trip to the store, which
// the desktop window's engine makes in another process, so a drawer waiting
// on twenty steps waited for twenty of them. The rest follow by cursor, in the
// same transaction, so they are the same records a walk from the start sees.
function walkModelName(modelNameValue, onRecord, onDone, onError, firstCount) {
    if (!db) {
        throw storeNotOpenError();
    }
    // Only a text can be a stored code; anything else matches nothing.
    if (typeof modelNameValue !== 'string') {
        onDone();
        return;
    }
    var index = db.transaction([CONVERSATION_STORE], 'readonly').objectStore(CONVERSATION_STORE).index('modelName');
    var range = IDBKeyRange.only(modelNameValue);
    var failed = function (event) {
        console.error('Error opening cursor: ' + errorName(event));
        onError();
    };
    var walkFrom = function (skip) {
        var request = index.openCursor(range);
        var skipping = skip > 0;
        request.onsuccess = function (event) {
            var cursor = event.target.result;
            if (!cursor) {
                onDone();
                return;
            }
            if (skipping) {
                skipping = false;
                cursor.advance(skip);
                return;
            }
            if (cursor.value.modelName === modelNameValue && onRecord(cursor.value) === false) {
                onDone();
                return;
            }
            cursor.continue();
        };
        request.onerror = failed;
    };
    if (!(firstCount > 0)) {
        walkFrom(0);
        return;
    }
    var first = index.getAll(range, firstCount);
    first.onsuccess = function () {
        var records = first.result;
        for (var i = 0; i < records.length; i++) {
            if (records[i].modelName === modelNameValue && onRecord(records[i]) === false) {
                onDone();
                return;
            }
        }
        if (records.length < firstCount) {
            onDone();
            return;
        }
        walkFrom(records.length);
    };
    first.onerror = failed;
}

// The latest record of a code is the last one under its key in the
// modelName index (ordered by `id` there): one step of a reverse cursor.
function hasConversationWithModelName(modelNameValue) {
    return new Promise(function (resolve, reject) {
        if (!db) {
            throw storeNotOpenError();
        }
        var none = function () {
            console.log('No conversation found with modelName: ' + modelNameValue);
            resolve({ isHave: false, data: '' });
        };
        // Only a text can be a stored code.
        if (typeof modelNameValue !== 'string') {
            none();
            return;
        }
        var request = db.transaction([CONVERSATION_STORE], 'readonly').objectStore(CONVERSATION_STORE)
            .index('modelName').openCursor(IDBKeyRange.only(modelNameValue), 'prev');
        request.onsuccess = function (event) {
            var cursor = event.target.result;
            if (cursor && cursor.value.modelName === modelNameValue) {
                resolve({ isHave: true, data: cursor.value });
            } else {
                none();
            }
        };
        request.onerror = function (event) {
            console.error('Error opening cursor: ' + errorName(event));
            reject({ isHave: false, data: '' });
        };
    });
}

function getConversationsByModelName(modelNameValue) {
    return new Promise(function (resolve, reject) {
        var records = [];
        walkModelName(modelNameValue, function (record) {
            records.push(record);
        }, function () {
            resolve(records);
        }, function () {
            reject('Error opening cursor');
        });
    });
}

// The records of a model code, oldest first, handed to `onRecord` one by one
// as the store reads them, so a caller can show the first before the last is
// read; `onRecord` returning false ends the walk. The first `firstCount`
// records come in one read. A promise of the end.
function eachConversationByModelName(modelNameValue, onRecord, firstCount) {
    return new Promise(function (resolve, reject) {
        walkModelName(modelNameValue, onRecord, resolve, function () {
            reject('Error opening cursor');
        }, firstCount);
    });
}
