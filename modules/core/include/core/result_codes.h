// Result codes: 0 is success; the high 16 bits name the family, the low 16
// bits the detail. Flow code uses these names, never bare literals.
#pragma once

#include <cstdint>

namespace rc {

using Code = uint32_t;

inline constexpr Code kOk = 0;

// Family prefixes (high 16 bits).
inline constexpr Code kFamilyGeneral = 0xE0170000;
inline constexpr Code kFamilyCardStatus = 0xE0180000;
inline constexpr Code kFamilyPersonalServer = 0xE0200000;
inline constexpr Code kFamilyTransport = 0xE0210000;
inline constexpr Code kFamilyHttpStatus = 0xE0220000;
inline constexpr Code kFamilyVerifyServer = 0xE0230000;
inline constexpr Code kFamilyPicture = 0xE0300000;
inline constexpr Code kFamilyReader = 0xE0330000;
inline constexpr Code kFamilyServerText = 0xE0E00000;

constexpr uint16_t Family(Code c) { return static_cast<uint16_t>(c >> 16); }
constexpr uint16_t Detail(Code c) { return static_cast<uint16_t>(c & 0xFFFF); }

// Family builders.
constexpr Code General(uint16_t detail) { return kFamilyGeneral | detail; }
constexpr Code CardStatus(uint16_t sw) { return kFamilyCardStatus | sw; }
constexpr Code PersonalServer(uint32_t status) { return kFamilyPersonalServer | (status & 0xFFFF); }
constexpr Code Transport(uint32_t curlCode) { return kFamilyTransport + (curlCode & 0xFFFF); }
constexpr Code HttpStatus(uint32_t status) { return kFamilyHttpStatus + (status & 0xFFFF); }
constexpr Code VerifyServer(uint32_t status) { return kFamilyVerifyServer | (status & 0xFFFF); }
constexpr Code Picture(uint32_t status) { return kFamilyPicture + (status & 0xFFFF); }
constexpr Code Reader(uint16_t detail) { return kFamilyReader | detail; }
// Server statuses whose text arrives at run time; kept inside 0xE0E0..0xE0EF.
constexpr Code ServerText(uint32_t status) { return kFamilyServerText | (status & 0xFFFFF); }

// Wrong PIN: 63Cn, n tries left.
constexpr bool IsWrongPin(Code c) { return (c & 0xFFFFFFF0u) == 0xE01863C0u; }
constexpr int TriesLeft(Code c) { return static_cast<int>(c & 0xF); }

// General family (0xE017xxxx), named after their texts.
inline constexpr Code kUnknown = 0xE0170001;           // 未知错误
inline constexpr Code kNotSupported = 0xE0170002;      // 功能不支持
inline constexpr Code kInvalidParam = 0xE0170005;      // 参数无效
inline constexpr Code kBadLength = 0xE0170006;         // 长度错误
inline constexpr Code kAlgorithm = 0xE0170007;         // 算法错误
inline constexpr Code kPadding = 0xE0170008;           // 填充或反填充失败
inline constexpr Code kBadIv = 0xE0170009;             // 初始化向量错误
inline constexpr Code kBadKey = 0xE017000A;            // 密钥错误
inline constexpr Code kBadMode = 0xE017000B;           // 加密模式错误
inline constexpr Code kFileNotFound = 0xE0170010;      // 文件不存在
inline constexpr Code kNotInitialized = 0xE0170015;    // 未完成初始化
inline constexpr Code kEnumDevices = 0xE0170016;       // 枚举设备失败
inline constexpr Code kBadDeviceHandle = 0xE0170017;   // 设备句柄错误
inline constexpr Code kOutOfMemory = 0xE017001C;       // 内存不足
inline constexpr Code kSoftAlgorithm = 0xE0170028;     // 软算法计算错误
inline constexpr Code kComm = 0xE017002A;              // 通信错误
inline constexpr Code kBase64 = 0xE017002C;            // Base64编码解码错误
inline constexpr Code kInvalidData = 0xE0170032;       // 数据无效
inline constexpr Code kFileOpen = 0xE0170037;          // 文件打开失败
inline constexpr Code kBufferTooSmall = 0xE017003B;    // 缓冲区长度太小
inline constexpr Code kTypeError = 0xE017003C;         // 类型错误
inline constexpr Code kTimeout = 0xE0170046;           // 超时
inline constexpr Code kVerifySignature = 0xE0170053;   // 验证签名失败
inline constexpr Code kCompress = 0xE0170056;          // 压缩失败
inline constexpr Code kBadLv = 0xE0170057;             // LV结构不正确
inline constexpr Code kManyPersonalReaders = 0xE0170058;   // 插入多个个人化设备
inline constexpr Code kManyVerifyReaders = 0xE0170059;     // 插入多个验证设备
inline constexpr Code kInsertPersonalReader = 0xE0170060;  // 请插入个人化设备
inline constexpr Code kInsertVerifyReader = 0xE0170061;    // 请插入验证设备
inline constexpr Code kFormat = 0xE017007A;            // 格式错误
inline constexpr Code kFileSystem = 0xE0170025;        // 文件系统错误
inline constexpr Code kFileCreate = 0xE0170040;        // 文件创建错误
inline constexpr Code kOutOfRange = 0xE0170041;        // 超出范围
inline constexpr Code kThread = 0xE0170042;            // 线程错误
inline constexpr Code kCancelled = 0xE0170020;         // 取消操作
inline constexpr Code kXmlParse = 0xE017002B;          // XML解析错误
inline constexpr Code kDeviceRemoved = 0xE0170034;     // 设备已被移除
inline constexpr Code kUpdateAvailable = 0xE0170048;   // 当前程序可以更新
inline constexpr Code kUpdateRequired = 0xE0170049;    // 当前程序必须更新
inline constexpr Code kUpdateOffered = 0xE017004A;     // an update offered with the quiet prompt

// Card status words that flows test for.
inline constexpr uint16_t kSwOk = 0x9000;

// PC/SC code with a fixed text of its own.
inline constexpr Code kScardCommError = 0x8010002F;

// Certificate parser: null and empty input.
inline constexpr Code kCertNullInput = 0xE01F0005;
inline constexpr Code kCertEmptyInput = 0xE01F0006;
// Certificate-library codes the parser and the certificate store report.
inline constexpr Code kCryptAsn1BadTag = 0x8009310B;  // not decodable
inline constexpr Code kCryptNotFound = 0x80092004;    // not in the store

// Seal-key API: readers, seal data and its servers.
inline constexpr Code kNoDevice = 0xE0170019;               // 无法找到设备
inline constexpr Code kMultipleDevices = 0xE0170027;        // 插入了多个设备
inline constexpr Code kSealRefused = 0xE0170044;            // 认证失败
inline constexpr Code kMultiplePersoDevices = 0xE0170058;   // 插入多个个人化设备
inline constexpr Code kMultipleVerifyDevices = 0xE0170059;  // 插入多个验证设备
inline constexpr Code kNoSealData = 0xE0170083;             // 该芯片未做个人化
inline constexpr Code kSessionExpired = 0xE0200002;         // 会话过期
inline constexpr Code kApproveRefused = 0xE020000D;         // 注册印章参数错误
inline constexpr Code kConfirmRefused = 0xE020000E;         // 确认印章参数错误
inline constexpr Code kVerifySessionExpired = 0xE0230062;   // SK会话密钥已过期
inline constexpr Code kNotPersonalised = 0xE0170064;        // 芯片未进行个人化
inline constexpr Code kVerifyReaderCannotRevoke = 0xE017006B;  // 验证读卡器无注销印章权限
inline constexpr Code kChipNotOnPersoReader = 0xE0170063;   // 请将芯片放于印章个人化终端上

}  // namespace rc
