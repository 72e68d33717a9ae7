#pragma once

#include "host/core/Log.h"
#include "host/core/NotCopyable.h"
#include "host/gl/GlMask.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/Program.h"
#include "host/imagemath/BinaryOpTpl.h"
#include "host/imagemath/GlExpr.h"
#include "host/imagemath/Helpers.h"
#include "host/imagemath/NodeBases.h"
#include "host/imagemath/StashTpl.h"
#include "host/imagemath/StashVariable.h"
#include "host/imagemath/UnaryOpTpl.h"
#include "host/lib/Mask.h"

#include <omp.h>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

// Masks made of image expressions over the value of the pixel they decide ("operand masks"): the masked
// image's value stands in the expression as StashVariable<T> leaves (converted to the pixel type T) or
// StashVariable<float> leaves (the value as the mask receives it); a MaskLeaf evaluates another mask at the
// pixel. The family is generic: the DRR zero masks of the registration and the grid correction's crop circle
// build their expressions from it.
//
// CPU: OperandMask::maskValue stores the value in the entry of the calling OpenMP thread and evaluates the
// expression there. GPU: the include "OstrelanLib/ImageMath/OpenGL/ImageMathOperandMask.glh" hands the value
// to the expression (included as "maskExpr") as its variable; the T leaves read it converted to T.
namespace Ostrelan::ImageMath
{
	namespace internal
	{
		/// The masked image's value v converted to T: unchanged for float and double; for the integer types
		/// truncated toward zero after saturating to T's range (NaN gives 0), so that no conversion is
		/// undefined.
		template <typename T>
		T operandValue(float v)
		{
			if constexpr (std::is_floating_point_v<T>)
				return static_cast<T>(v);
			else
			{
				if (std::isnan(v))
					return T(0);
				const double lo = double(std::numeric_limits<T>::lowest());
				const double hi = double(std::numeric_limits<T>::max());
				return static_cast<T>(std::clamp(std::trunc(double(v)), lo, hi));
			}
		}

		/// The GPU arguments of an operand of type T: whether it is an integer, and the shift and scale of its
		/// range, [shift, shift + scale] (float and double: 0 and 1; every other type: 0 and 1).
		template <typename T>
		struct OperandTypeArguments
		{
			static constexpr bool integer = std::is_integral_v<T>;
			static constexpr float shift = std::is_signed_v<T> && std::is_integral_v<T> ? float(std::numeric_limits<T>::lowest()) : 0.0f;
			// The width of the integer range: 2^bits - 1 for 8 and 16 bits, 2^32 for 32 bits (the float
			// nearest to 2^32 - 1).
			static constexpr float scale = std::is_integral_v<T> ? (sizeof(T) >= 4 ? 4294967296.0f : float((uint64_t(1) << (8 * sizeof(T))) - 1)) : 1.0f;
		};

		/// One stash entry per thread: the key of the value last stored (−1 at first), up to four components
		/// of it as T, and the same components as the mask received them.
		template <typename T>
		struct StashEntry
		{
			int64_t key = -1;
			T values[4] = {T(0), T(0), T(0), T(0)};
			float raw[4] = {0.0f, 0.0f, 0.0f, 0.0f};
		};

		/// The text with every line made distinct by a trailing comment: the uniform section of a generated
		/// shader keeps only the first of equal lines, which would drop the braces of a second function.
		inline std::string distinctLines(const std::string& text, const std::string& tag)
		{
			std::string out;
			size_t start = 0;
			int line = 0;
			while (start < text.size())
			{
				size_t end = text.find('\n', start);
				if (end == std::string::npos)
					end = text.size();
				const std::string content = text.substr(start, end - start);
				if (!content.empty())
					out += content + " // " + tag + " " + std::to_string(line++) + "\n";
				start = end + 1;
			}
			return out;
		}

		/// GLSL helpers of the operand leaves: the value converted to the operand's type, steered by globals
		/// that the mask's include sets before it evaluates the expression.
		inline const char* operandGlslDeclarations()
		{
			return R"(
#ifndef OSTRELAN_OPERAND_MASK_VALUE
#define OSTRELAN_OPERAND_MASK_VALUE
bool ostrelanOperandInteger = false;
float ostrelanOperandShift = 0.0;
float ostrelanOperandScale = 1.0;
vec4 ostrelanOperandValue(vec4 v)
{
	if (!ostrelanOperandInteger)
		return v;
	vec4 u = clamp(trunc(v), vec4(ostrelanOperandShift), vec4(ostrelanOperandShift + ostrelanOperandScale));
	return mix(u, vec4(0.0), isnan(v));
}
#endif
)";
		}

		template <typename T, int N>
		class OperandStashImpl;

		/// The stash of an operand mask's value: one entry per OpenMP thread (omp_get_max_threads() at
		/// construction), zero-filled with key −1. A thread whose number is at or beyond that count (a loop
		/// nested in another parallel region) keeps its entry in thread-local storage instead of writing past
		/// the vector. Every stored value takes a fresh key of its thread, so the inner stashes of the
		/// expression never hand out a value stored for an earlier call, even at the same pixel position.
		template <typename T>
		class OperandStashImpl<T, 1>
		{
		public:
			OperandStashImpl()
				: m_stash(size_t(std::max(1, omp_get_max_threads())))
				, m_converted(*this)
				, m_raw(*this)
			{
			}
			OperandStashImpl(const OperandStashImpl&) = delete;
			OperandStashImpl& operator=(const OperandStashImpl&) = delete;

			size_t stashSize() const { return m_stash.size(); }

		protected:
			/// Stores v for the calling thread; returns the key to evaluate the expression with.
			int64_t store(const Eigen::Vector4f& v) const
			{
				StashEntry<T>& e = entry();
				e.key = nextKey();
				for (int k = 0; k < 4; ++k)
				{
					e.values[k] = operandValue<T>(v[k]);
					e.raw[k] = v[k];
				}
				return e.key;
			}

			/// Links the expression's operand leaves to this stash.
			void linkOperands(GlExprInterface& root)
			{
				substituteStashVariables<T>(root, &m_converted);
				if constexpr (!std::is_same_v<T, float>)
					substituteStashVariables<float>(root, &m_raw);
			}

		private:
			class Converted : public StashSource<T>
			{
			public:
				explicit Converted(const OperandStashImpl& owner) : m_owner(owner) {}
				double stashedValue(const PixelPos&, int c) const override
				{
					return c >= 0 && c < 4 ? double(m_owner.entry().values[c]) : 0.0;
				}
				const std::string& stashIdentifier() const override
				{
					static const std::string id = std::is_integral_v<T> ? "ostrelanOperandValue(_variable)" : "_variable";
					return id;
				}
				int stashedChannels() const override { return 4; }
				std::string stashDeclarations() const override { return distinctLines(operandGlslDeclarations(), "operand"); }

			private:
				const OperandStashImpl& m_owner;
			};

			class Raw : public StashSource<float>
			{
			public:
				explicit Raw(const OperandStashImpl& owner) : m_owner(owner) {}
				double stashedValue(const PixelPos&, int c) const override { return c >= 0 && c < 4 ? double(m_owner.entry().raw[c]) : 0.0; }
				const std::string& stashIdentifier() const override
				{
					static const std::string id = "_variable";
					return id;
				}
				int stashedChannels() const override { return 4; }

			private:
				const OperandStashImpl& m_owner;
			};

			StashEntry<T>& entry() const
			{
				const int thread = omp_get_thread_num();
				if (thread >= 0 && size_t(thread) < m_stash.size())
					return m_stash[size_t(thread)];
				static thread_local StashEntry<T> outside;
				return outside;
			}

			static int64_t nextKey()
			{
				static thread_local int64_t counter = 0;
				return ++counter;
			}

			mutable std::vector<StashEntry<T>> m_stash;
			Converted m_converted;
			Raw m_raw;
		};
	}

	/// A host mask evaluated at the pixel with the stashed operand value: the inner stash evaluates the
	/// operand leaf once per key and keeps its channels as doubles; the mask receives them as its pixel value.
	/// Reports one channel (the mask value, 0 to 255). On the GPU it includes the mask's GPU form under the
	/// expression's naming prefix + "shot"; without a GPU form the leaf is CPU only.
	template <typename L>
	class MaskLeaf : public ExprInterface, public internal::CompositeGl, public ExprBaseTpl<MaskLeaf<L>>
	{
	public:
		static constexpr int kind = 0;
		static constexpr bool isDynamic = false;
		static constexpr bool hasVariable = false;
		using Inner = internal::StashTpl<L, StashVariable<double>>;

		MaskLeaf(const L& operand, std::shared_ptr<Mask> mask)
			: m_channels(std::max(1, operand.imgDesc().channels))
			, m_mask(std::move(mask))
			, m_stash(operand, StashVariable<double>(m_channels), m_channels)
		{
			if (!m_mask)
				Log::log(Log::ERROR, "", "No mask provided!");
		}
		MaskLeaf(const MaskLeaf&) = default;
		MaskLeaf& operator=(const MaskLeaf&) = delete;

		const std::shared_ptr<Mask>& mask() const { return m_mask; }
		const L& operand() const { return m_stash.leaf(); }
		const Inner& stash() const { return m_stash; }

		// ExprInterface
		ImageDescriptor imgDesc() const override { return ImageDescriptor(PixelType::Float, 0, 0, 0, 1); }
		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override
		{
			return m_mask && m_mask->glMask() ? m_stash.deviceStrategy() : DeviceStrategy::CpuOnly;
		}
		const ExprInterface* exprInterface() const override { return this; }

		// GlExprInterface
		std::string evalString(bool tag) const override
		{
			if (tag)
				internal::tagAndAssignNamesHelper(*this, "");
			return m_prefix + "shot_maskValue(texCoord, " + internal::glslConvert(m_stash.evalString(false), m_stash.glslType(), "vec4") + ")";
		}
		std::string glslType() const override { return "float"; }
		void tagAndAssignNames(internal::TagMap& tags, internal::CounterMap& counters, const std::string& prefix) const override
		{
			m_prefix = prefix;
			CompositeGl::tagAndAssignNames(tags, counters, prefix);
		}
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override
		{
			CompositeGl::getUniformDefinitionList(out, indices, prefix);
			if (const GlMask* gl = m_mask ? m_mask->glMask() : nullptr)
				out += internal::distinctLines(gl->includeCode(prefix + "shot"), prefix + "shot");
		}
		int setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override
		{
			int n = CompositeGl::setArguments(program, indices, prefix);
			if (const GlMask* gl = m_mask ? m_mask->glMask() : nullptr)
				n += gl->setIncludeArguments(program, prefix + "shot");
			return n;
		}
		std::vector<const internal::GlExprInterface*> children() const override { return {&m_stash}; }
		std::vector<internal::GlExprInterface*> children() override { return {&m_stash}; }

		// Forms of the tree: the leaf reads no image, so every form is the leaf itself.
		template <typename U>
		MaskLeaf toTyped() const { return *this; }
		template <typename U>
		MaskLeaf asTyped() const { return *this; }
		MaskLeaf atFrame(int) const { return *this; }
		MaskLeaf convertToSharedImgExpr(size_t) const { return *this; }
		template <typename B>
		MaskLeaf bindVariable(const B&) const { return *this; }
		template <typename F>
		void visitLeaves(F&&) const {}

		bool cpuReady(const internal::CpuCheck& grid, int, std::string& why) const
		{
			if (!m_mask)
			{
				why = "a mask leaf has no mask";
				return false;
			}
			return m_stash.cpuReady(grid, m_channels, why);
		}
		double valueAt(const internal::PixelPos& p, int) const
		{
			Eigen::Vector4f v = Eigen::Vector4f::Zero();
			for (int i = 0; i < std::min(m_channels, 4); ++i)
				v[i] = float(m_stash.stashedValue(p, i));
			return double(m_mask->maskValue(Eigen::Vector3i(p.x, p.y, p.z), v));
		}

	private:
		int m_channels;
		std::shared_ptr<Mask> m_mask;
		Inner m_stash;
		mutable std::string m_prefix;
	};

	/// The side of every operand mask that does not depend on its expression.
	class OperandMaskBase
	{
	public:
		virtual ~OperandMaskBase() = default;
		virtual const internal::GlExprInterface& expressionGl() const = 0;
		virtual internal::GlExprInterface& expressionGl() = 0;
	};

	/// The path of the operand masks' include.
	inline const char* operandMaskIncludePath() { return "OstrelanLib/ImageMath/OpenGL/ImageMathOperandMask.glh"; }

	/// A mask whose value at a pixel is the expression E evaluated with the pixel's value as its operand
	/// (T: the pixel type its StashVariable<T> leaves convert the value to), truncated to 0 to 255.
	///
	/// GPU arguments under the prefix P: those of the expression under P + "Expr", and P + "MaskInteger"
	/// (bool: T is an integer type), P + "MaskTypeShift" and P + "MaskTypeScale" (float: the range
	/// [shift, shift + scale] the value is saturated to before truncation; 0 and 1 for float and double).
	template <typename E, typename T>
	class OperandMask : public Mask,
						public GlMask,
						public Utils::NotCopyable,
						public OperandMaskBase,
						public internal::OperandStashImpl<T, 1>
	{
	public:
		explicit OperandMask(const E& expression)
			: GlMask(operandMaskIncludePath())
			, m_expr(expression)
		{
			this->linkOperands(m_expr);
			m_gl = std::make_unique<GlExpr>(static_cast<const internal::GlExprInterface&>(m_expr));
			m_include = m_gl->createMultiInclude("maskExpr");
		}
		~OperandMask() override
		{
			m_include.reset();
			m_gl.reset();
		}

		const E& expression() const { return m_expr; }

		// Mask
		uint8_t maskValue(const Eigen::Vector3i& p, const Eigen::Vector4f& value) const override
		{
			const int64_t key = this->store(value);
			internal::PixelPos pos;
			pos.pixel = key;
			pos.x = p.x();
			pos.y = p.y();
			pos.z = p.z();
			const double v = m_expr.valueAt(pos, 0);
			if (!(v > 0.0))
				return 0;
			return uint8_t(std::min(255.0, std::trunc(v)));
		}
		using Mask::maskValue;
		bool requiresPixelValue() const override { return true; }
		/// True for every image: the operand leaves carry no extent of their own.
		bool isCompatible(const SharedImage* image) const override { return image != nullptr; }
		GlMask* glMask() const override { return const_cast<OperandMask*>(this); }

		// GlMask
		std::vector<const GL::MultiAbstractInclude*> dependentIncludes() const override { return {m_include.get()}; }
		int setIncludeArguments(GL::Program& program, const std::string& prefix) const override
		{
			const int n = m_gl->setIncludeArguments(program, prefix + "Expr");
			program.setArgument(prefix + "MaskInteger", internal::OperandTypeArguments<T>::integer);
			program.setArgument(prefix + "MaskTypeShift", internal::OperandTypeArguments<T>::shift);
			program.setArgument(prefix + "MaskTypeScale", internal::OperandTypeArguments<T>::scale);
			return n + 3;
		}
		using GlMask::setIncludeArguments;

		// OperandMaskBase
		const internal::GlExprInterface& expressionGl() const override { return m_expr; }
		internal::GlExprInterface& expressionGl() override { return m_expr; }

	private:
		E m_expr;
		std::unique_ptr<GlExpr> m_gl;
		std::unique_ptr<GL::MultiAbstractInclude> m_include;
	};

	/// Registers the operand masks' include text with GL::ShaderSources (done when the layer loads).
	void registerOperandMaskInclude();
}
