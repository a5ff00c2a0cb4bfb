#include "pdf_bomb.hpp"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace marlin::test {

namespace {

// Flate data of head + count x segment + tail. After a sync flush the
// compressor's output for a segment depends only on its window, which then
// holds the segment's own end; so once two segments compress to the same
// bytes, the rest are copies of them and are not compressed at all.
std::string deflate_repeated(const std::string& head, const std::string& segment, std::size_t count,
                             const std::string& tail) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
  std::vector<unsigned char> out(segment.size() + head.size() + tail.size() + 1024);
  auto squeeze = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string produced;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      produced.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
    return produced;
  };
  std::string flate = squeeze(head, Z_SYNC_FLUSH);
  std::string previous;
  std::size_t done = 0;
  while (done < count) {
    std::string piece = squeeze(segment, Z_SYNC_FLUSH);
    ++done;
    flate += piece;
    if (piece == previous) break;
    previous = std::move(piece);
  }
  flate.reserve(flate.size() + previous.size() * (count - done) + tail.size() + 64);
  for (; done < count; ++done) flate += previous;
  flate += squeeze(tail, Z_FINISH);
  deflateEnd(&z);
  // The checksum at the end is that of the bytes really compressed: put
  // the one of the whole text in its place.
  auto sum_of = [](const std::string& s) {
    return adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  };
  const uLong one = sum_of(segment);
  uLong sum = sum_of(head);
  for (std::size_t i = 0; i < count; ++i) sum = adler32_combine(sum, one, static_cast<z_off_t>(segment.size()));
  sum = adler32_combine(sum, sum_of(tail), static_cast<z_off_t>(tail.size()));
  flate.resize(flate.size() - 4);
  for (int shift = 24; shift >= 0; shift -= 8) flate += static_cast<char>((sum >> shift) & 0xFF);
  return flate;
}

}  // namespace

std::string pdf_bomb(std::size_t inflated_bytes) {
  // One string to show, as long as the whole stream.
  const std::string segment(1u << 20, 'a');
  const std::string flate =
      deflate_repeated("BT /F1 12 Tf 10 10 Td (", segment, inflated_bytes / segment.size() + 1, ") Tj ET\n");
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 144] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>");
  object("<< /Length " + std::to_string(flate.size()) + " /Filter /FlateDecode >>\nstream\n" + flate + "\nendstream");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace marlin::test
