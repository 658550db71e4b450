/*
 * Exercises the image checks through direct calls and through JSON conversion. The cases cover the
 * count limit, the media types, padding repair, which failure is reported when several images are
 * bad, the exact size boundary and malformed request members.
 */
#include "run/images.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "perr/perr.h"

namespace brellox::run {
namespace {

std::string codeAndDetail(const brellox::Error& e) {
  return perr::As(e).Text();
}

TEST(Images, CountLimit) {
  // Fourteen is the largest count accepted, and "AAAA" is valid Base64 for three zero bytes.
  std::vector<ImageIn> in(14, ImageIn{"image/png", "AAAA"});
  auto ok = Images(in);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 14u);

  // Over the count nothing is examined: the bad image does not decide the error.
  in.push_back(ImageIn{"image/bmp", ""});
  auto r = Images(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeAndDetail(r.error()), "turn_too_large: 15 images");
}

TEST(Images, EachImageInOrder) {
  struct Case {
    std::string mediaType, data;
    std::string want;  // normalised data, or the coded error
  } cases[] = {
      {"image/jpeg", "aGVsbG8=", "aGVsbG8="},
      {"image/webp", "aGVsbG8", "aGVsbG8="},   // padding restored
      {"image/gif", "aGVsbG8==", "aGVsbG8="},  // over-padded: decoded without it
      {"image/png", "aGk=", "aGk="},
      {"image/jpg", "aGk=", "bad_request: image"},
      {"image/bmp", "aGk=", "bad_request: image"},
      {"IMAGE/PNG", "aGk=", "bad_request: image"},
      {"image/png", "", "bad_request: image"},
      {"image/png", "aGk*", "bad_request: image data is not base64"},
      {"image/png", "aGVsbG8=\n", "bad_request: image data is not base64"},
  };
  for (const auto& tc : cases) {
    auto r = Images({ImageIn{tc.mediaType, tc.data}});
    // The first element is read only on success; a failure is compared by its code and detail
    // instead.
    std::string got = r ? (*r)[0].Data : codeAndDetail(r.error());
    EXPECT_EQ(got, tc.want) << tc.mediaType << " " << tc.data;
    if (r) {
      EXPECT_EQ((*r)[0].MediaType, tc.mediaType);
    }
  }
}

TEST(Images, FirstFailureEndsTheCall) {
  // The third image has a refused type, which would give the detail "image". Getting the Base64
  // detail shows that the second image ended the loop.
  auto r = Images(
      {ImageIn{"image/png", "aGk="}, ImageIn{"image/png", "!"}, ImageIn{"image/tiff", "aGk="}});
  ASSERT_FALSE(r);
  EXPECT_EQ(codeAndDetail(r.error()), "bad_request: image data is not base64");
  // No images at all is valid input and gives an empty list, not an error.
  auto empty = Images({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Images, SizeLimitCountsDecodedBytes) {
  // Zero bytes in Base64, built directly: 33554432 = 3 * 11184810 + 2.
  std::string groups;
  groups.reserve(4 * 11184811);
  for (int i = 0; i < 11184810; i++) {
    groups += "AAAA";
  }
  // The groups decode to 3 * 11184810 = 33554430 bytes. "AAA=" adds two and lands exactly on the
  // limit, which is still accepted; "AAAA" below adds three and goes one byte over.
  auto ok = Images({ImageIn{"image/png", groups + "AAA="}});
  ASSERT_TRUE(ok) << ok.error().Text();
  auto r = Images({ImageIn{"image/png", groups + "AAAA"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(codeAndDetail(r.error()), "turn_too_large: an image is over 33554432 bytes");
}

TEST(Images, ReadsTheRequestShape) {
  // The second element has no media type and a number as data, and the third is a bare string.
  // Both must convert to empty members without throwing, keeping their places in the list.
  auto in = json::parse(R"([{"media_type":"image/png","data":"aGk="},{"data":7},"x"])")
                .get<std::vector<ImageIn>>();
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].MediaType, "image/png");
  EXPECT_EQ(in[0].Data, "aGk=");
  EXPECT_EQ(in[1].MediaType, "");
  EXPECT_EQ(in[1].Data, "");
  EXPECT_EQ(in[2].MediaType, "");
}

}  // namespace
}  // namespace brellox::run
