// The two attachments of the next prompt: an image read into `imgBase` as a
// data URL, and a file uploaded to the chat service whose text waits in
// `fileContent`. The prompt exchange takes and drops them.

var UPLOAD_FAILED_TEXT = '文件上传失败';

// Each pick gets the next number; a read or upload that finishes after a
// later pick of the same picker is dropped, so the latest pick always wins.
var imagePickNumber = 0;
var filePickNumber = 0;

function pickedFile(input) {
    return input && input.files && input.files.length > 0 ? input.files[0] : null;
}

function uploadImage(input) {
    var file = pickedFile(input);
    if (!file) {
        return;
    }
    var pick = ++imagePickNumber;
    var reader = new FileReader();
    reader.onload = function () {
        if (pick !== imagePickNumber) {
            return;
        }
        document.getElementById('imgBase').value = reader.result;
        document.getElementById('uploadButton').classList.add('text-bg-primary');
    };
    reader.onerror = function () {
        console.error('The image could not be read: ' + errorText(reader.error));
    };
    reader.readAsDataURL(file);
}

function isServiceReply(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function takeUploadReply(reply) {
    var field = document.getElementById('fileContent');
    var button = document.getElementById('uploadFileButton');
    if (reply.code > 0) {
        // A success without text attaches nothing, and replaces an earlier file.
        var text = typeof reply.data === 'string' ? reply.data : '';
        field.value = text;
        if (text !== '') {
            button.classList.add('text-bg-primary');
        } else {
            button.classList.remove('text-bg-primary');
        }
        return;
    }
    alert(typeof reply.message === 'string' && reply.message !== '' ? reply.message : UPLOAD_FAILED_TEXT);
}

function uploadFile(input) {
    var file = pickedFile(input);
    if (!file) {
        return;
    }
    var pick = ++filePickNumber;
    var form = new FormData();
    form.append('kimiFile', file, file.name);
    fetch(marlinSettings.serviceBase + '/chat/uploadFile', { method: 'POST', body: form, credentials: 'omit' })
        .then(function (response) {
            // The service's verdict is in the body, whatever the status code.
            return response.json();
        })
        .then(function (reply) {
            if (!isServiceReply(reply)) {
                throw new TypeError('The upload reply is not a service reply');
            }
            if (pick !== filePickNumber) {
                console.log('Upload reply for an earlier pick dropped');
                return;
            }
            takeUploadReply(reply);
        })
        .catch(function (error) {
            console.error('File upload failed: ' + errorText(error));
            if (pick === filePickNumber) {
                alert(UPLOAD_FAILED_TEXT);
            }
        });
}

// Bound here: the content policy lets no handler stand in the markup.
document.getElementById('file').addEventListener('change', function (event) {
    uploadImage(event.currentTarget);
});
document.getElementById('file2').addEventListener('change', function (event) {
    uploadFile(event.currentTarget);
});
