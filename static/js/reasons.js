// Why a file could not be sorted, brought back or saved, in words the user
// reads. The engine answers the system's own text ("rename 'a' -> 'b':
// Operation not permitted (os error 1)", "target missing", "cannot create
// folder '…': …"), which the session's files and its callers keep as it
// stands; the pages lead with what it means and keep the system's text
// after it, where it tells someone who looks into the fault what happened.

// The system's error numbers (Linux errno) a file step meets.
const OS_ERROR_TEXT = {
  1: "系统不允许这个操作，文件可能被设为了不可更改（可用 lsattr 查看）",
  2: "文件或文件夹不存在",
  5: "读写磁盘时出错",
  11: "文件正被其他程序占用",
  13: "没有权限",
  16: "文件或设备正忙",
  17: "同名的文件已经存在",
  18: "不能跨磁盘移动",
  20: "路径上有一个同名的文件，不是文件夹",
  21: "这是一个文件夹，不是文件",
  23: "系统打开的文件太多",
  24: "打开的文件太多",
  26: "文件正被其他程序执行",
  27: "文件太大",
  28: "磁盘空间不足",
  30: "磁盘或文件夹是只读的",
  31: "文件夹里的链接太多",
  36: "文件名太长",
  39: "文件夹不是空的",
  40: "符号链接层数太多",
  95: "这个文件系统不支持这个操作",
  122: "超出了磁盘配额",
};

// The steps of a file transfer as the engine names them.
const STEP_TEXT = {
  rename: "移动",
  "copy to": "复制",
  copy: "复制",
  open: "打开",
  create: "创建",
  "create temporary in": "在目标文件夹里创建临时文件",
  read: "读取",
  write: "写入",
  inspect: "查看",
  chmod: "设置权限",
  "set times of": "设置时间",
  sync: "写入磁盘",
  close: "写入磁盘",
  "remove moved": "删除已移走的原文件",
  "remove stale": "删除残留的临时文件",
};

// The ways back out of a decision, as the engine names them.
const REVERSAL_TEXT = {
  "an undo": "撤销",
  "a reopen": "重新挑选",
  "a restore": "恢复",
  "a regroup": "重新分组",
};

const OS_ERROR = /([^:]*?)\s*\(os error (\d+)\)\s*$/;

// What an error number means; the system's own text is the cause.
function osMeaning(text) {
  const m = OS_ERROR.exec(text);
  if (!m) return null;
  return { meaning: OS_ERROR_TEXT[Number(m[2])] ?? "系统报告了错误", cause: `${m[1].trim()} (os error ${m[2]})`.trim() };
}

// The Chinese meaning of one reason and the system's text it came from:
// {meaning, cause}; cause is "" where the words say all there is.
function explain(reason) {
  const text = String(reason ?? "").trim();
  if (text === "") return { meaning: "原因不明", cause: "" };
  if (text === "target missing") return { meaning: "整理时放进去的文件已经不在那里（被删除或移走了）", cause: "" };
  if (text === "target changed") return { meaning: "整理时放进去的文件已被改动或换掉了", cause: "" };
  if (text === "photo not transferred") return { meaning: "照片本身没能整理，同名文件留在它旁边", cause: "" };
  let m = /^the file is marked (immutable|append-only) \(chattr\)/.exec(text);
  if (m) {
    const flag = m[1] === "immutable" ? "不可更改（chattr +i）" : "只能追加（chattr +a）";
    return { meaning: `文件被设为${flag}，不能移动或删除`, cause: osMeaning(text)?.cause ?? text };
  }
  m = /^back in the folder after (an undo|a reopen|a restore|a regroup) that could not finish, and could not be put back: (.*)$/s.exec(text);
  if (m) {
    const inner = explain(m[2]);
    return {
      meaning: `${REVERSAL_TEXT[m[1]]}没能完成，文件已回到原文件夹，又没能放回整理后的位置：${inner.meaning}`,
      cause: inner.cause,
    };
  }
  m = /^cannot (create folder|remove files from folder|put files back into folder) '(.*)': (.*)$/s.exec(text);
  if (m) {
    const folder = m[2];
    const what = {
      "create folder": `无法创建文件夹 ${folder}`,
      "remove files from folder": `无法从文件夹 ${folder} 里移出文件`,
      "put files back into folder": `无法把文件放回文件夹 ${folder}`,
    }[m[1]];
    const inner = explain(m[3]);
    return { meaning: `${what}：${inner.meaning}`, cause: inner.cause };
  }
  if (/ is in use by another program \(it holds a lease on the file\)$/.test(text)) {
    return { meaning: "文件正被其他程序使用，没有等到它放开", cause: "" };
  }
  if (/^no free name for /.test(text)) return { meaning: "目标文件夹里找不到可用的文件名", cause: text };
  if (/^not a plain file name: /.test(text)) return { meaning: "这个文件名不能用作整理后的名字", cause: text };
  if (/^copy '.*': not a regular file$/s.test(text)) return { meaning: "这不是一个普通文件，无法复制", cause: "" };
  // The folder's work files: written to a temporary file, then renamed over the old one.
  m = /^(rename|write) (state|infos)(?: tmp)?: (.*)$/s.exec(text);
  if (m) {
    const inner = explain(m[3]);
    return { meaning: `${m[1] === "rename" ? "新文件没能替换旧文件" : "没能写入"}：${inner.meaning}`, cause: inner.cause };
  }
  // "<step> '<path>'[ -> '<path>']: <system text>"
  m = /^([a-z][a-z ]*?) '.*?'(?: -> '.*?')?: (.*)$/s.exec(text);
  if (m && STEP_TEXT[m[1]]) {
    const os = osMeaning(m[2]);
    if (os) return { meaning: `无法${STEP_TEXT[m[1]]}：${os.meaning}`, cause: os.cause };
  }
  const os = osMeaning(text);
  if (os) return os;
  // A text of the engine's the pages do not know: said as it stands, after
  // a word that it is the system's.
  return /[\u4e00-\u9fff]/.test(text) ? { meaning: text, cause: "" } : { meaning: "文件操作失败", cause: text };
}

/** What a reason means, in Chinese, without the system's text. */
export function reasonMeaning(reason) {
  return explain(reason).meaning;
}

/**
 * A reason as the pages show it: its meaning in Chinese, and the system's
 * own text after it in brackets where that says more.
 * "rename 'a' -> 'b': Operation not permitted (os error 1)" reads
 * "无法移动：系统不允许这个操作（Operation not permitted (os error 1)）".
 */
export function reasonText(reason) {
  const { meaning, cause } = explain(reason);
  return cause ? `${meaning}（${cause}）` : meaning;
}
